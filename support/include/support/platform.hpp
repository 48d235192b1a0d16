// What the program needs from the operating system beyond standard C++, in
// one place. Two implementations, chosen when the build is configured:
// platform_linux.cpp uses Linux and glibc calls; platform_portable.cpp uses
// standard C/C++ and POSIX only (QUILLVAULT_PORTABLE, for other systems).
// Where the two differ in what they promise, the difference is said here.
#pragma once

#include <spawn.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// Heap blocks. A block from heap_allocate, heap_allocate_zeroed or
// heap_allocate_aligned is given back with heap_free, never with std::free:
// the portable implementation keeps a small header in front of each block.
// Each returns nullptr on failure, and when the size (with what the
// allocator adds to it) would not fit in a std::size_t.

// At least `size` bytes, aligned for any standard type.
void* heap_allocate(std::size_t size) noexcept;
// `count` * `size` bytes, all zero.
void* heap_allocate_zeroed(std::size_t count, std::size_t size) noexcept;
// At least `size` bytes at a multiple of `alignment` (a power of two).
void* heap_allocate_aligned(std::size_t size, std::size_t alignment) noexcept;
// How many bytes of `block` may be used, at least as many as were asked for:
// the C library's malloc_usable_size on Linux; the size asked for elsewhere.
std::size_t heap_usable_size(const void* block) noexcept;
void heap_free(void* block) noexcept;

// Zeroes `length` bytes at `data` in a way that the compiler cannot drop.
void wipe(void* data, std::size_t length) noexcept;

// The size of a page of memory.
std::size_t page_size() noexcept;

// The calling thread's stack: the addresses from `lowest` up to `highest`
// that it may grow down over. On Linux, for the initial thread, the stack
// size limit below the top of its mapping (as far as the kernel lets it
// grow), found from where the kernel put the program's file name; for another
// thread, its stack without the guard (pthread_getattr_np). Elsewhere POSIX
// has no call that tells: none, and a caller that writes below its frame has
// to know from elsewhere how far it may go.
struct StackBounds {
  std::uintptr_t lowest;
  std::uintptr_t highest;
};
std::optional<StackBounds> thread_stack() noexcept;

// Of the `length` bytes of pages at `region` (page aligned, a part of the
// calling thread's stack below the frames in use), the pages below the lowest
// one that the thread has touched hold nothing: returns how many bytes they
// make up, so that the caller zeroes only the rest (a page that was never
// touched would be faulted in only to be zeroed). On Linux the kernel says
// which pages are in memory (mincore), and the pages below them are dropped
// (madvise), so that one swapped out holds nothing either; an address that is
// not mapped yet holds nothing. Elsewhere 0: the caller zeroes them all.
std::size_t drop_untouched_stack(void* region, std::size_t length) noexcept;

// Fills `buffer` with random bytes from the kernel. 0, or the errno value of
// the failure.
[[nodiscard]] int random_bytes(std::span<std::uint8_t> buffer) noexcept;

// Keeps this process's memory out of reach as far as the system allows:
// on Linux the process is made not dumpable (no core file, and no debugger or
// /proc/PID/mem reader of the same user); elsewhere no core file is written
// (the core size limit is 0, soft and hard). False when the system refused.
[[nodiscard]] bool hide_process_memory() noexcept;

// The path of the process's controlling terminal ("/dev/tty" on Linux;
// ctermid() elsewhere, possibly an empty path when it has none to name).
const char* controlling_terminal() noexcept;

// Memory regions of whole pages, private to the process, for large buffers.
enum class Access { none, read_write };
// A new anonymous mapping of `length` bytes, zero-filled, or nullptr.
void* map_region(std::size_t length, Access access) noexcept;
// Unmaps `length` bytes at `region`: all or any whole pages of a mapping.
void unmap_region(void* region, std::size_t length) noexcept;
// Asks for transparent huge pages before the region is first touched. Where
// the kernel (or the system) has none, the region keeps ordinary pages.
void advise_huge_pages(void* region, std::size_t length) noexcept;
// Whether move_region can move pages (Linux); elsewhere a region grows by
// copying its bytes to a new one.
bool can_move_regions() noexcept;
// Moves the `length` bytes of pages at `region` to `target`, a mapping of
// `target_length` >= `length` bytes that they replace, and unmaps `region`:
// the pages move, nothing is copied. Returns `target`, or nullptr when the
// pages cannot move; `region` and `target` are then unchanged.
void* move_region(void* region, std::size_t length, void* target,
                  std::size_t target_length) noexcept;

// Other programs started by this one.
// Adds to `actions` that the started program gets no descriptor of this
// process beyond the three standard streams (those numbered 3 and up are
// closed in it): on Linux with glibc's posix_spawn_file_actions_addclosefrom_np.
// Elsewhere POSIX has no such action, and only the descriptors marked
// close-on-exec stay behind. False when the action could not be added.
[[nodiscard]] bool close_other_descriptors_on_spawn(posix_spawn_file_actions_t& actions) noexcept;
// The file from which the program itself can be started again: on Linux the
// running executable ("/proc/self/exe"), whatever name it was started by;
// elsewhere `started_as` (its argv[0]), which is looked up on PATH when it
// holds no "/".
const char* own_program(const char* started_as) noexcept;
// Gives the process the name that process lists show for it, the last part
// of `path`: a program started from "/proc/self/exe" is named "exe"
// otherwise. On Linux only (PR_SET_NAME); elsewhere the name stays.
void name_process(const char* path) noexcept;

// Whether the system's clipboard may be reached through the pbcopy and
// pbpaste programs: not on Linux, whose desktops have programs of their own;
// elsewhere when they are on PATH.
bool has_pasteboard_programs() noexcept;

// Sleeps for `seconds`. On Linux time spent suspended counts (CLOCK_BOOTTIME),
// so that a wait of a minute ends a minute after it began, not a minute of
// running time later; elsewhere only running time may count.
void sleep_seconds(std::uint32_t seconds) noexcept;

}  // namespace platform
