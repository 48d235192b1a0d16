#include "support/secret.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "observed_releases.hpp"
#include "thread_with_stack.hpp"

namespace {

class SecretMemory : public ObservedReleases {};

const std::string MARKER = "correct horse ~ battery staple, 42 times over";

// Each way a text gives memory back: growth, a move over it, copy-assignment,
// shrinking, clearing and destruction. The allocator must get every block
// back zeroed across its whole size, and the text's value stays right.
TEST_F(SecretMemory, TextZeroesEveryBlockItGivesBack) {
  {
    secret::Text grown;
    for (int i = 0; i < 40; ++i) {
      grown += MARKER;  // many reallocations
    }
    EXPECT_EQ(grown.size(), 40 * MARKER.size());
    EXPECT_EQ(grown.view().substr(0, MARKER.size()), MARKER);

    secret::Text moved_over(MARKER);
    moved_over = std::move(grown);  // releases moved_over's old block
    EXPECT_EQ(moved_over.size(), 40 * MARKER.size());
    EXPECT_TRUE(grown.empty());  // NOLINT: a moved-from text is empty

    secret::Text assigned(MARKER + MARKER + MARKER);
    assigned = secret::Text(MARKER);
    EXPECT_EQ(assigned, MARKER);

    secret::Text shrunk(MARKER + MARKER);
    shrunk.resize(5);
    EXPECT_EQ(shrunk, MARKER.substr(0, 5));
    shrunk.resize(7);
    EXPECT_EQ(shrunk.view(), MARKER.substr(0, 5) + std::string(2, '\0'));

    secret::Text cleared(MARKER);
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_STREQ(cleared.c_str(), "");

    secret::Text self(MARKER);
    self.append(self.view());  // appending itself while it grows
    EXPECT_EQ(self, MARKER + MARKER);
  }
  EXPECT_GT(releases.count, 10);
  EXPECT_EQ(releases.dirty, 0);
}

TEST_F(SecretMemory, ContainersOnTheAllocatorAndReallocationZeroTheOldBlocks) {
  {
    std::vector<secret::Text, secret::Allocator<secret::Text>> texts;
    for (int i = 0; i < 20; ++i) {
      texts.emplace_back(MARKER);
    }
    std::vector<char, secret::Allocator<char>> bytes(MARKER.begin(), MARKER.end());
    bytes.shrink_to_fit();
    bytes.insert(bytes.end(), MARKER.begin(), MARKER.end());
  }
  void* block = secret::allocate(MARKER.size());
  std::memcpy(block, MARKER.data(), MARKER.size());
  block = secret::reallocate(block, 4096);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(block), MARKER.size()), MARKER);
  secret::release(block);

  EXPECT_GT(releases.count, 5);
  EXPECT_EQ(releases.dirty, 0);
}

// Whether the page of `address` is mapped in the process no more.
bool unmapped(const void* address) {
  const auto page = reinterpret_cast<std::uintptr_t>(address) / 4096 * 4096;
  return ::msync(reinterpret_cast<void*>(page), 4096, MS_ASYNC) != 0 && errno == ENOMEM;
}

// Fills a block over its whole usable size, releases it, and says whether
// nothing of it stayed: the allocator got it back zeroed, or it is unmapped.
bool released_without_a_trace(void* block) {
  std::memset(block, 0xA5, secret::usable_size(block));
  const int dirty = releases.dirty;
  secret::release(block);
  return (releases.last == block && releases.dirty == dirty) || unmapped(block);
}

// What release does not zero is a mapping of the block's own, unmapped whole.
// Large blocks of every kind (their mappings hold a header before the block),
// the old block of a reallocation, and a small block from the C library at
// the offset in a page where the allocator's own large blocks start: it is
// not taken for one of them.
TEST_F(SecretMemory, NothingOfAReleasedBlockStays) {
  constexpr std::size_t KIB = 1024;
  void* grown = secret::allocate(200 * KIB);
  ASSERT_NE(grown, nullptr);
  void* old = grown;
  grown = secret::reallocate(grown, 400 * KIB);
  EXPECT_TRUE(releases.last == old || unmapped(old));
  void* const blocks[] = {
      grown,
      secret::allocate(128 * KIB - 1),
      secret::allocate(128 * KIB),
      secret::allocate(KIB * KIB),
      secret::allocate_zeroed(KIB, 300),
      secret::allocate_aligned(384 * KIB, 64),
      secret::allocate_aligned(384 * KIB, 4096),
  };
  for (std::size_t i = 0; i < std::size(blocks); ++i) {
    ASSERT_NE(blocks[i], nullptr) << i;
    EXPECT_TRUE(released_without_a_trace(blocks[i])) << i;
  }

  // Small blocks of many sizes until one starts at that offset.
  std::vector<void*> small;
  void* at_offset = nullptr;
  for (std::size_t size = 1; at_offset == nullptr && small.size() < 100000; size = size % 100 + 1) {
    void* block = secret::allocate(size);
    ASSERT_NE(block, nullptr);
    if (reinterpret_cast<std::uintptr_t>(block) % 4096 == 64) {
      at_offset = block;
    } else {
      small.push_back(block);
    }
  }
  ASSERT_NE(at_offset, nullptr);
  const int count = releases.count;
  EXPECT_TRUE(released_without_a_trace(at_offset));
  EXPECT_EQ(releases.count, count + 1);
  for (void* block : small) {
    secret::release(block);
  }
  EXPECT_EQ(releases.dirty, 0);
}

TEST(SecretBytes, ZeroedWhenTheObjectEnds) {
  alignas(secret::Bytes<32>) unsigned char storage[sizeof(secret::Bytes<32>)];
  std::memset(storage, 0xFF, sizeof storage);
  auto* key = new (storage) secret::Bytes<32>();
  std::fill(key->data(), key->data() + key->size(), 0xA5);
  const secret::Bytes<32> copy = *key;
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), key->begin()));
  key->~Bytes();
  // Read through a pointer the compiler cannot follow: the object's lifetime
  // is over, its bytes are what is checked.
  const unsigned char* volatile ended = storage;
  for (std::size_t i = 0; i < sizeof storage; ++i) {
    EXPECT_EQ(ended[i], 0) << i;
  }
}

// What a returned call leaves on the stack: PATTERN_LENGTH bytes of PATTERN
// `depth` bytes below the caller's frame; `where` says where they are.
constexpr unsigned char PATTERN = 0xA5;
constexpr std::size_t PATTERN_LENGTH = 64;

[[gnu::noinline]] void leave_on_stack(std::size_t depth, std::uintptr_t& where) {
  auto* area = static_cast<volatile unsigned char*>(__builtin_alloca(depth));
  for (std::size_t i = 0; i < PATTERN_LENGTH; ++i) {
    area[i] = PATTERN;
  }
  where = reinterpret_cast<std::uintptr_t>(area);
}

// Whether the bytes that leave_on_stack wrote at `where` all read `value`.
[[gnu::no_sanitize_address]] bool stack_bytes_read(std::uintptr_t where, unsigned char value) {
  const auto* bytes = reinterpret_cast<const volatile unsigned char*>(where);
  bool all = true;
  for (std::size_t i = 0; i < PATTERN_LENGTH; ++i) {
    all = all && bytes[i] == value;
  }
  return all;
}

#ifdef QUILLVAULT_PORTABLE_SEAM
// The portable seam does not tell where a stack ends: the caller has to know
// that the wipe fits.
constexpr std::size_t WIPE = std::size_t{64} << 10;
#else
// Far more than the thread's whole stack: the wipe stops at its end.
constexpr std::size_t WIPE = std::size_t{1} << 20;
#endif

// On a thread whose stack is smaller than the wipe asks for (as the stack
// size limit makes every thread's with some C libraries), what returned calls
// left is zeroed, right below the caller's frame and far below it (where
// whole pages can be dropped), and the thread goes on.
TEST(WipeStack, ZeroesWhatReturnedCallsLeftWithinTheThreadsStack) {
  constexpr std::size_t SMALL_STACK = std::size_t{128} << 10;
  for (const std::size_t depth : {std::size_t{1} << 10, std::size_t{40} << 10}) {
    bool left = false;
    bool zeroed = false;
    ASSERT_TRUE(run_on_thread_with_stack(SMALL_STACK, [&] {
      std::uintptr_t where = 0;
      leave_on_stack(depth, where);
      left = stack_bytes_read(where, PATTERN);
      secret::wipe_stack(WIPE);
      zeroed = stack_bytes_read(where, 0);
    }));
    EXPECT_TRUE(left) << depth;
    EXPECT_TRUE(zeroed) << depth;
  }
}

}  // namespace
