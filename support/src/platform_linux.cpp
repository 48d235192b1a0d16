// The platform seam on Linux with glibc: the kernel's and the C library's own
// calls where they do more than the portable ones.
#include <malloc.h>
#include <pthread.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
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

int protection_of(Access access) {
  return access == Access::read_write ? PROT_READ | PROT_WRITE : PROT_NONE;
}

// The initial thread's stack. The kernel puts the program's file name last at
// the top of the stack's mapping, with one null pointer above it, and lets the
// mapping grow down to the stack size limit below its top. (glibc's
// pthread_getattr_np finds the same by reading /proc/self/maps line by line,
// which takes longer than all the rest of a small command's wiping.)
std::optional<StackBounds> initial_thread_stack() noexcept {
  const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  struct rlimit limit {};
  if (name == nullptr || ::getrlimit(RLIMIT_STACK, &limit) != 0) {
    return std::nullopt;
  }
  const std::uintptr_t page = page_size();
  const std::uintptr_t name_end =
      reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1 + sizeof(void*);
  // Rounded up: a top that is too high leaves more of the stack unwiped, never
  // less of it.
  const std::uintptr_t top = (name_end + page - 1) & ~(page - 1);
  const int local = 0;
  if (reinterpret_cast<std::uintptr_t>(&local) >= top) {
    return std::nullopt;
  }
  const bool limited = limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < top;
  return StackBounds{limited ? top - static_cast<std::uintptr_t>(limit.rlim_cur) : 0, top};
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

std::size_t page_size() noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::optional<StackBounds> thread_stack() noexcept {
  // A thread's stack never moves: the answer is kept, once for each thread.
  thread_local std::optional<StackBounds> known;
  if (known) {
    return known;
  }
  if (::gettid() == ::getpid()) {
    known = initial_thread_stack();
    return known;
  }
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) {
    return std::nullopt;
  }
  void* lowest = nullptr;
  std::size_t size = 0;
  const int got = ::pthread_attr_getstack(&attributes, &lowest, &size);
  (void)::pthread_attr_destroy(&attributes);
  if (got != 0 || lowest == nullptr) {
    return std::nullopt;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(lowest);
  known = StackBounds{start, start + size};
  return known;
}

std::size_t drop_untouched_stack(void* region, std::size_t length) noexcept {
  const std::size_t page = page_size();
  auto* const start = static_cast<unsigned char*>(region);
  // Looked at from the bottom, one part at a time: a byte for each page.
  std::array<unsigned char, 256> in_memory{};
  std::size_t untouched = 0;
  while (untouched < length) {
    const std::size_t part = std::min(length - untouched, in_memory.size() * page);
    if (::mincore(start + untouched, part, in_memory.data()) != 0) {
      if (errno != ENOMEM) {
        return 0;
      }
      // Part of it is not mapped: the initial thread's stack has not grown
      // that far. The unmapped pages lie at the bottom; the lower half is
      // counted out whole, and whatever of it is mapped is dropped below.
      untouched += std::max(part / 2 / page * page, page);
      continue;
    }
    const std::size_t pages = part / page;
    const auto touched = std::find_if(in_memory.begin(), in_memory.begin() + pages,
                                      [](unsigned char state) { return (state & 1) != 0; });
    untouched += static_cast<std::size_t>(touched - in_memory.begin()) * page;
    if (touched != in_memory.begin() + pages) {
      break;
    }
  }
  untouched = std::min(untouched, length);
  // The stack's pages are private and anonymous: once dropped they read as
  // zero. ENOMEM says that a part of the range is not mapped, and the mapped
  // parts were dropped all the same.
  if (untouched > 0 && ::madvise(start, untouched, MADV_DONTNEED) != 0 && errno != ENOMEM) {
    return 0;
  }
  return untouched;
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

bool close_other_descriptors_on_spawn(posix_spawn_file_actions_t& actions) noexcept {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
}

const char* own_program(const char*) noexcept {
  return "/proc/self/exe";
}

bool has_pasteboard_programs() noexcept {
  return false;
}

void name_process(const char* path) noexcept {
  const char* slash = std::strrchr(path, '/');
  (void)::prctl(PR_SET_NAME, slash != nullptr ? slash + 1 : path, 0, 0, 0);
}

void sleep_seconds(std::uint32_t seconds) noexcept {
  struct timespec until {};
  if (::clock_gettime(CLOCK_BOOTTIME, &until) != 0) {
    return;
  }
  until.tv_sec += static_cast<time_t>(seconds);
  while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace platform
