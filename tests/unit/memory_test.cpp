#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "memory/buffer.hpp"

namespace {

using memory::Buffer;
using memory::LARGE_BUFFER;

// Fills the buffer's bytes in use with a pattern that depends on the offset.
void fill(Buffer& buffer) {
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    buffer.data()[i] = static_cast<char>(i * 7 + 1);
  }
}

bool holds_pattern(const Buffer& buffer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (buffer.data()[i] != static_cast<char>(i * 7 + 1)) {
      return false;
    }
  }
  return true;
}

bool all_zero(const char* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](char c) { return c == 0; });
}

// Small and large buffers, and growth from each into the other side of the
// huge-page threshold, keep every byte in use.
TEST(MemoryBuffer, GrowingKeepsTheBytesAcrossTheLargeThreshold) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {1000, LARGE_BUFFER - 1},
      {LARGE_BUFFER - 1, LARGE_BUFFER},
      {LARGE_BUFFER - 1, LARGE_BUFFER + 1},
      {LARGE_BUFFER, LARGE_BUFFER + 1},
      {LARGE_BUFFER + 1, 3 * LARGE_BUFFER + 5},
  };
  for (const auto& [first, second] : cases) {
    Buffer buffer;
    ASSERT_TRUE(buffer.resize(first));
    fill(buffer);
    ASSERT_TRUE(buffer.resize(second));
    EXPECT_GE(buffer.capacity(), second);
    EXPECT_TRUE(holds_pattern(buffer, first)) << first << " -> " << second;
    fill(buffer);
    EXPECT_TRUE(holds_pattern(buffer, second));
  }
}

// A large buffer starts on a huge-page boundary and spans whole huge pages.
TEST(MemoryBuffer, LargeBuffersAreAlignedToHugePages) {
  for (std::size_t capacity : {LARGE_BUFFER, LARGE_BUFFER + 1, 5 * LARGE_BUFFER - 3}) {
    Buffer buffer;
    ASSERT_TRUE(buffer.reserve(capacity));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % LARGE_BUFFER, 0u) << capacity;
    EXPECT_EQ(buffer.capacity() % LARGE_BUFFER, 0u) << capacity;
    ASSERT_TRUE(buffer.reserve(2 * capacity));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % LARGE_BUFFER, 0u) << capacity;
  }
}

// What a buffer held is wiped when it is given up: by clear(), which keeps
// the memory so that this can be seen, and by shrinking.
TEST(MemoryBuffer, ClearAndShrinkWipeTheBytes) {
  for (std::size_t size : {std::size_t{100}, LARGE_BUFFER - 1, LARGE_BUFFER + 100}) {
    Buffer buffer;
    ASSERT_TRUE(buffer.resize(size));
    fill(buffer);
    const char* bytes = buffer.data();
    ASSERT_TRUE(buffer.resize(size / 2));
    EXPECT_TRUE(holds_pattern(buffer, size / 2)) << size;
    EXPECT_TRUE(all_zero(bytes + size / 2, size - size / 2)) << size;
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), bytes);
    EXPECT_TRUE(all_zero(bytes, size)) << size;
  }
}

// Sizes whose rounding to huge pages would wrap around are refused, and the
// buffer keeps what it held.
TEST(MemoryBuffer, RefusesSizesThatWouldWrap) {
  const std::size_t huge_sizes[] = {SIZE_MAX, SIZE_MAX - LARGE_BUFFER + 2,
                                    memory::MAX_CAPACITY + 1};
  for (const std::size_t size : huge_sizes) {
    Buffer empty;
    EXPECT_FALSE(empty.reserve(size)) << size;
    EXPECT_EQ(empty.capacity(), 0u);
    Buffer used;
    ASSERT_TRUE(used.resize(100));
    fill(used);
    EXPECT_FALSE(used.reserve(size)) << size;
    EXPECT_FALSE(used.resize(size)) << size;
    EXPECT_EQ(used.size(), 100u);
    EXPECT_TRUE(holds_pattern(used, 100)) << size;
  }
}

// Moving a buffer hands over its bytes where they are, so views into it stay
// valid; the moved-from buffer is empty.
TEST(MemoryBuffer, MovingKeepsTheBytesInPlace) {
  Buffer buffer;
  ASSERT_TRUE(buffer.resize(LARGE_BUFFER + 3));
  fill(buffer);
  const char* bytes = buffer.data();
  Buffer moved(std::move(buffer));
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_EQ(moved.size(), LARGE_BUFFER + 3);
  EXPECT_EQ(buffer.size(), 0u);  // NOLINT: checking the moved-from state
  Buffer assigned;
  ASSERT_TRUE(assigned.resize(10));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), bytes);
  EXPECT_TRUE(holds_pattern(assigned, LARGE_BUFFER + 3));
}

}  // namespace
