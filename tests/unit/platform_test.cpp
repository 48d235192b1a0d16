#include "support/platform.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "observed_releases.hpp"
#include "support/secret.hpp"
#include "thread_with_stack.hpp"

namespace {

constexpr std::size_t SIZE_LIMIT = std::numeric_limits<std::size_t>::max();

class HeapBlocks : public ObservedReleases {};

bool aligned_to(const void* block, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

// Fills `count` bytes with a pattern that depends on the offset and `seed`.
void fill(void* block, std::size_t count, unsigned seed) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 13 + seed);
  }
}

bool holds_pattern(const void* block, std::size_t count, unsigned seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != static_cast<unsigned char>(i * 13 + seed)) {
      return false;
    }
  }
  return true;
}

// Sizes from one byte to more than glibc serves from a mapping of its own
// (128 KiB by default), on each side of the header's and the alignments' sizes.
constexpr std::size_t SIZES[] = {1, 15, 16, 17, 100, 4095, 4096, 65537, std::size_t{1} << 20};

// Every block is aligned for any standard type and usable over its whole
// size, and keeps its bytes until it is released whole and zeroed.
TEST_F(HeapBlocks, PlainAndZeroedBlocksHoldTheirSizeAndAreReleasedZeroed) {
  struct Block {
    void* block;
    std::size_t size;
    unsigned seed;
  };
  std::vector<Block> blocks;
  for (std::size_t size : SIZES) {
    void* plain = secret::allocate(size);
    void* zeroed = secret::allocate_zeroed(size, 3);
    ASSERT_NE(plain, nullptr) << size;
    ASSERT_NE(zeroed, nullptr) << size;
    const auto* bytes = static_cast<const unsigned char*>(zeroed);
    EXPECT_TRUE(std::all_of(bytes, bytes + 3 * size, [](unsigned char b) { return b == 0; }))
        << size;
    blocks.push_back({plain, size, 1});
    blocks.push_back({zeroed, 3 * size, 2});
  }
  // All blocks are filled before any is checked: none overlaps another.
  for (const Block& block : blocks) {
    EXPECT_TRUE(aligned_to(block.block, alignof(std::max_align_t))) << block.size;
    EXPECT_GE(secret::usable_size(block.block), block.size);
    fill(block.block, block.size, block.seed);
  }
  for (const Block& block : blocks) {
    EXPECT_TRUE(holds_pattern(block.block, block.size, block.seed)) << block.size;
    secret::release(block.block);
  }
  EXPECT_GT(releases.count, 0);
  EXPECT_EQ(releases.dirty, 0);
}

TEST_F(HeapBlocks, AlignedBlocksHonourTheirAlignment) {
  for (std::size_t alignment : {std::size_t{1}, std::size_t{8}, std::size_t{16}, std::size_t{32},
                                std::size_t{64}, std::size_t{4096}, std::size_t{1} << 16}) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, alignment, alignment + 1, std::size_t{3} << 17}) {
      void* block = secret::allocate_aligned(size, alignment);
      ASSERT_NE(block, nullptr) << size << " at " << alignment;
      EXPECT_TRUE(aligned_to(block, alignment)) << size << " at " << alignment;
      EXPECT_GE(secret::usable_size(block), size);
      fill(block, size, 3);
      EXPECT_TRUE(holds_pattern(block, size, 3)) << size << " at " << alignment;
      secret::release(block);
    }
  }
  EXPECT_GT(releases.count, 0);
  EXPECT_EQ(releases.dirty, 0);
}

// Growing and shrinking move the bytes that fit to a new block; the old one
// is given back zeroed.
TEST_F(HeapBlocks, ReallocationKeepsTheBytesThatFit) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 2}, {16, 17}, {100, 4096}, {4096, 100}, {65537, std::size_t{1} << 20}, {1 << 20, 1},
  };
  for (const auto& [first, second] : cases) {
    void* block = secret::allocate(first);
    ASSERT_NE(block, nullptr);
    fill(block, first, 4);
    void* moved = secret::reallocate(block, second);
    ASSERT_NE(moved, nullptr) << first << " -> " << second;
    EXPECT_GE(secret::usable_size(moved), second);
    EXPECT_TRUE(holds_pattern(moved, std::min(first, second), 4)) << first << " -> " << second;
    secret::release(moved);
  }
  EXPECT_EQ(releases.dirty, 0);
}

// Sizes whose header or alignment room would wrap around are refused.
TEST(HeapBlockLimits, SizesThatWouldWrapAreRefused) {
  for (std::size_t size : {SIZE_LIMIT, SIZE_LIMIT - 1, SIZE_LIMIT - 15, SIZE_LIMIT - 64}) {
    EXPECT_EQ(platform::heap_allocate(size), nullptr) << size;
    EXPECT_EQ(platform::heap_allocate_aligned(size, 64), nullptr) << size;
    EXPECT_EQ(platform::heap_allocate_aligned(size, 4096), nullptr) << size;
  }
  EXPECT_EQ(platform::heap_allocate_zeroed(SIZE_LIMIT / 2 + 1, 2), nullptr);
  EXPECT_EQ(platform::heap_allocate_zeroed(2, SIZE_LIMIT / 2 + 1), nullptr);
  EXPECT_EQ(platform::heap_allocate_aligned(16, 3), nullptr);
  EXPECT_EQ(platform::heap_allocate_aligned(16, 0), nullptr);
}

TEST(Wipe, ZeroesExactlyTheRange) {
  std::array<unsigned char, 64> bytes;
  bytes.fill(0xA5);
  platform::wipe(bytes.data() + 8, 40);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], i >= 8 && i < 48 ? 0 : 0xA5) << i;
  }
}

// Draws across the portable implementation's 256-byte step, in sizes around
// it. Two draws of 1 KiB from the kernel are never equal in practice.
TEST(RandomBytes, FillsBuffersOfAnySize) {
  for (std::size_t size : {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257},
                           std::size_t{1024}, std::size_t{1} << 16}) {
    std::vector<std::uint8_t> first(size + 2, 0);
    std::vector<std::uint8_t> second(size + 2, 0);
    ASSERT_EQ(platform::random_bytes(std::span(first).subspan(1, size)), 0) << size;
    ASSERT_EQ(platform::random_bytes(std::span(second).subspan(1, size)), 0) << size;
    // Nothing is written outside the span.
    EXPECT_EQ(first.front(), 0) << size;
    EXPECT_EQ(first.back(), 0) << size;
    if (size >= 1024) {
      EXPECT_NE(first, second) << size;
      // The last chunk is filled too: its 1 KiB differs between the draws.
      EXPECT_FALSE(std::equal(first.end() - 1025, first.end() - 1, second.end() - 1025)) << size;
    }
  }
  EXPECT_EQ(platform::random_bytes({}), 0);
}

// A region grown by moving its pages (or, where they cannot move, by the
// buffer's copy) keeps its bytes; the new part reads as zero.
TEST(Regions, MappedRegionsAreZeroedAndMoveWithTheirBytes) {
  constexpr std::size_t LENGTH = std::size_t{1} << 20;
  auto* region =
      static_cast<unsigned char*>(platform::map_region(LENGTH, platform::Access::read_write));
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(std::all_of(region, region + LENGTH, [](unsigned char b) { return b == 0; }));
  platform::advise_huge_pages(region, LENGTH);
  fill(region, LENGTH, 5);
  void* target = platform::map_region(4 * LENGTH, platform::Access::none);
  ASSERT_NE(target, nullptr);
  void* moved = platform::move_region(region, LENGTH, target, 4 * LENGTH);
  if (!platform::can_move_regions()) {
    EXPECT_EQ(moved, nullptr);
    EXPECT_TRUE(holds_pattern(region, LENGTH, 5));
    platform::unmap_region(target, 4 * LENGTH);
    platform::unmap_region(region, LENGTH);
    return;
  }
  ASSERT_EQ(moved, target);
  const auto* bytes = static_cast<const unsigned char*>(moved);
  EXPECT_TRUE(holds_pattern(bytes, LENGTH, 5));
  EXPECT_TRUE(
      std::all_of(bytes + LENGTH, bytes + 4 * LENGTH, [](unsigned char b) { return b == 0; }));
  platform::unmap_region(moved, 4 * LENGTH);
}

// Where the calling thread's stack lies: around the caller's frame, and no
// larger than the initial thread's stack size limit or another thread's
// stack size. The portable seam cannot tell.
void expect_stack_around_caller(std::size_t largest) {
  const int local = 0;
  const auto at = reinterpret_cast<std::uintptr_t>(&local);
  const std::optional<platform::StackBounds> stack = platform::thread_stack();
#ifdef QUILLVAULT_PORTABLE_SEAM
  (void)at;
  (void)largest;
  EXPECT_FALSE(stack.has_value());
#else
  ASSERT_TRUE(stack.has_value());
  EXPECT_LT(stack->lowest, at);
  EXPECT_GT(stack->highest, at);
  EXPECT_LE(stack->highest - stack->lowest, largest);
  const std::optional<platform::StackBounds> again = platform::thread_stack();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->lowest, stack->lowest);
  EXPECT_EQ(again->highest, stack->highest);
#endif
}

TEST(ThreadStack, LiesAroundTheCallersFrameOnEveryThread) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &limit), 0);
  expect_stack_around_caller(limit.rlim_cur == RLIM_INFINITY ? SIZE_LIMIT : limit.rlim_cur);
  constexpr std::size_t THREAD_STACK = std::size_t{256} << 10;
  ASSERT_TRUE(
      run_on_thread_with_stack(THREAD_STACK, [] { expect_stack_around_caller(THREAD_STACK); }));
}

TEST(ControllingTerminal, IsNamed) {
  const char* path = platform::controlling_terminal();
  ASSERT_NE(path, nullptr);
  EXPECT_NE(path[0], '\0');
}

}  // namespace
