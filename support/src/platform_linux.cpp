// The platform seam on Linux with glibc: the kernel's and the C library's own
// calls where they do more than the portable ones.
#include <malloc.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/platform.hpp"

namespace platform {

namespace {

int protection_of(Access access) {
  return access == Access::read_write ? PROT_READ | PROT_WRITE : PROT_NONE;
}

}  // namespace

void* heap_allocate(std::size_t size) noexcept {
  return std::malloc(size);
}

void* heap_allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  // calloc checks the product itself, and leaves the fresh pages of a large
  // block untouched.
  return std::calloc(count, size);
}

void* heap_allocate_aligned(std::size_t size, std::size_t alignment) noexcept {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 ||
      size > std::numeric_limits<std::size_t>::max() - (alignment - 1)) {
    return nullptr;
  }
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

std::size_t heap_usable_size(const void* block) noexcept {
  return ::malloc_usable_size(const_cast<void*>(block));
}

void heap_free(void* block) noexcept {
  std::free(block);
}

void wipe(void* data, std::size_t length) noexcept {
  ::explicit_bzero(data, length);
}

int random_bytes(std::span<std::uint8_t> buffer) noexcept {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // A short read or an interrupted wait for the entropy pool is part of the
    // call's normal contract, not a failure; any other error is.
    const ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

bool hide_process_memory() noexcept {
  return ::prctl(PR_SET_DUMPABLE, 0) == 0;
}

const char* controlling_terminal() noexcept {
  return "/dev/tty";
}

void* map_region(std::size_t length, Access access) noexcept {
  void* region = ::mmap(nullptr, length, protection_of(access), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

void unmap_region(void* region, std::size_t length) noexcept {
  ::munmap(region, length);
}

void advise_huge_pages(void* region, std::size_t length) noexcept {
  (void)::madvise(region, length, MADV_HUGEPAGE);
}

bool can_move_regions() noexcept {
  return true;
}

void* move_region(void* region, std::size_t length, void* target,
                  std::size_t target_length) noexcept {
  // The kernel moves the page tables (whole huge pages when both ends are
  // aligned to them) and puts the region in the target's place.
  void* moved = ::mremap(region, length, target_length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  return moved == MAP_FAILED ? nullptr : moved;
}

}  // namespace platform
