// The platform seam with standard C/C++ and POSIX only, for systems other
// than Linux: what those calls cannot do is left out or done the plain way.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/platform.hpp"

namespace platform {

namespace {

// The C library does not say how large a block is: each block carries its
// size in a header right in front of it, with how far the block starts after
// what malloc gave, more than the header for an aligned block.
struct Header {
  std::size_t size;
  std::size_t offset;
};

constexpr std::size_t BASE_ALIGNMENT = alignof(std::max_align_t);
// The header's room before a block, a multiple of BASE_ALIGNMENT so that an
// ordinary block keeps malloc's alignment.
constexpr std::size_t HEADER_ROOM =
    (sizeof(Header) + BASE_ALIGNMENT - 1) / BASE_ALIGNMENT * BASE_ALIGNMENT;
constexpr std::size_t SIZE_LIMIT = std::numeric_limits<std::size_t>::max();

Header header_of(const void* block) {
  Header header;
  std::memcpy(&header, static_cast<const char*>(block) - sizeof header, sizeof header);
  return header;
}

// The block of `size` bytes at a multiple of `alignment` (a power of two, at
// least BASE_ALIGNMENT) inside `base`, a malloc block of
// size + HEADER_ROOM + alignment - BASE_ALIGNMENT bytes or more, with its
// header written. malloc aligns `base` to BASE_ALIGNMENT at least, so
// rounding up after the header skips at most alignment - BASE_ALIGNMENT bytes.
void* place_block(void* base, std::size_t size, std::size_t alignment) {
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t block = (start + HEADER_ROOM + alignment - 1) & ~(alignment - 1);
  const Header header{size, block - start};
  std::memcpy(reinterpret_cast<char*>(block) - sizeof header, &header, sizeof header);
  return reinterpret_cast<void*>(block);
}

// What is allocated to hold a block of `size` bytes at `alignment`; 0 when
// that does not fit in a std::size_t.
std::size_t base_size(std::size_t size, std::size_t alignment) {
  const std::size_t extra = HEADER_ROOM + (alignment - BASE_ALIGNMENT);
  if (alignment > SIZE_LIMIT - HEADER_ROOM || size > SIZE_LIMIT - extra) {
    return 0;
  }
  return size + extra;
}

void* allocate(std::size_t size, std::size_t alignment, bool zeroed) {
  const std::size_t total = base_size(size, alignment);
  if (total == 0) {
    return nullptr;
  }
  void* base = zeroed ? std::calloc(1, total) : std::malloc(total);
  return base == nullptr ? nullptr : place_block(base, size, alignment);
}

// memset called through a pointer that the compiler must read at the call:
// it cannot know the function, so it cannot drop the call as a dead store.
void* (*volatile const wipe_memory)(void*, int, std::size_t) = ::memset;

int protection_of(Access access) {
  return access == Access::read_write ? PROT_READ | PROT_WRITE : PROT_NONE;
}

}  // namespace

void* heap_allocate(std::size_t size) noexcept {
  return allocate(size, BASE_ALIGNMENT, false);
}

void* heap_allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > SIZE_LIMIT / size) {
    return nullptr;
  }
  return allocate(count * size, BASE_ALIGNMENT, true);
}

void* heap_allocate_aligned(std::size_t size, std::size_t alignment) noexcept {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return nullptr;
  }
  return allocate(size, std::max(alignment, BASE_ALIGNMENT), false);
}

std::size_t heap_usable_size(const void* block) noexcept {
  return header_of(block).size;
}

void heap_free(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  std::free(static_cast<char*>(block) - header_of(block).offset);
}

void wipe(void* data, std::size_t length) noexcept {
  wipe_memory(data, 0, length);
  // The zeroed bytes count as read afterwards, so the stores must be made.
  asm volatile("" : : "r"(data) : "memory");
}

std::size_t page_size() noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::optional<StackBounds> thread_stack() noexcept {
  return std::nullopt;
}

std::size_t drop_untouched_stack(void*, std::size_t) noexcept {
  return 0;
}

int random_bytes(std::span<std::uint8_t> buffer) noexcept {
  // getentropy fills at most 256 bytes a call, and all of them or none.
  constexpr std::size_t MOST_PER_CALL = 256;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t length = std::min(MOST_PER_CALL, buffer.size() - filled);
    if (::getentropy(buffer.data() + filled, length) != 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    filled += length;
  }
  return 0;
}

bool hide_process_memory() noexcept {
  const struct rlimit no_core = {0, 0};
  return ::setrlimit(RLIMIT_CORE, &no_core) == 0;
}

const char* controlling_terminal() noexcept {
  // ctermid with a buffer of its own: its static one is not the caller's.
  static const std::array<char, L_ctermid> path = [] {
    std::array<char, L_ctermid> named{};
    (void)::ctermid(named.data());
    return named;
  }();
  return path.data();
}

void* map_region(std::size_t length, Access access) noexcept {
  void* region = ::mmap(nullptr, length, protection_of(access), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

void unmap_region(void* region, std::size_t length) noexcept {
  ::munmap(region, length);
}

void advise_huge_pages(void*, std::size_t) noexcept {}

bool can_move_regions() noexcept {
  return false;
}

void* move_region(void*, std::size_t, void*, std::size_t) noexcept {
  return nullptr;
}

bool close_other_descriptors_on_spawn(posix_spawn_file_actions_t&) noexcept {
  return true;
}

const char* own_program(const char* started_as) noexcept {
  return started_as;
}

bool has_pasteboard_programs() noexcept {
  return true;
}

void name_process(const char*) noexcept {}

void sleep_seconds(std::uint32_t seconds) noexcept {
  struct timespec left {};
  left.tv_sec = static_cast<time_t>(seconds);
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
