#include "support/secret.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "support/platform.hpp"

namespace secret {

void wipe_bytes(void* data, std::size_t length) noexcept {
#ifdef QUILLVAULT_BENCH_UNWIPED
  // The benchmarks' variant that measures what wiping costs.
  (void)data;
  (void)length;
#else
  if (data != nullptr && length > 0) {
    platform::wipe(data, length);
  }
#endif
}

namespace {

// What a wipe leaves untouched at the far end of a thread's stack: room for a
// signal's frame (several KiB with the widest vector registers) and its
// handler, should one arrive at the deepest point of the wipe.
constexpr std::size_t STACK_RESERVE = std::size_t{32} << 10;

// The part of the stack just below wipe_stack's frame where the calls that it
// makes have their frames: zeroed, never dropped.
constexpr std::size_t CALLS_NEAR = std::size_t{8} << 10;

// Zeroes `length` bytes of the stack below this function's frame. Not
// inlined, so that the area lies below the caller's frame, and the calls made
// here (the zeroing) below the area. (Unused in the benchmarks' unwiped
// variant.)
[[gnu::noinline, maybe_unused]] void zero_stack_below(std::size_t length) noexcept {
  void* area = __builtin_alloca(length);
  wipe_bytes(area, length);
  // The area must count as used, or the wipe could be dropped with it.
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

// Not inlined, so that the area lies below the caller's frame.
[[gnu::noinline]] void wipe_stack(std::size_t length) noexcept {
#ifdef QUILLVAULT_BENCH_UNWIPED
  // The benchmarks' variant that measures what wiping costs.
  (void)length;
#else
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t page = platform::page_size();
  std::uintptr_t lowest = here > length ? (here - length) & ~(page - 1) : 0;
  if (const std::optional<platform::StackBounds> stack = platform::thread_stack()) {
    // Never past the stack's real end, whatever its size (a thread's stack is
    // as small as the stack size limit says with some C libraries).
    const std::uintptr_t floor = (stack->lowest + STACK_RESERVE + page - 1) & ~(page - 1);
    lowest = std::max(lowest, floor);
  }
  if (lowest >= here) {
    return;
  }
  // The whole pages below the calls' frames are dropped where the system can,
  // which leaves the pages that the thread never used untouched; the rest is
  // zeroed.
  std::size_t zeroed = here - lowest;
  if (here - lowest > CALLS_NEAR) {
    const std::uintptr_t dropped_end = (here - CALLS_NEAR) & ~(page - 1);
    if (dropped_end > lowest &&
        platform::drop_stack_pages(reinterpret_cast<void*>(lowest), dropped_end - lowest)) {
      zeroed = here - dropped_end;
    }
  }
  zero_stack_below(zeroed);
#endif
}

void* allocate(std::size_t size) noexcept {
  return platform::heap_allocate(size == 0 ? 1 : size);
}

void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  return platform::heap_allocate_zeroed(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::size_t alignment) noexcept {
  return platform::heap_allocate_aligned(size == 0 ? 1 : size, alignment);
}

void* reallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) {
    return allocate(size);
  }
  if (size == 0) {
    release(block);
    return nullptr;
  }
  // Never in place: realloc would free an old block that it moved away from
  // without zeroing it.
  void* grown = platform::heap_allocate(size);
  if (grown == nullptr) {
    return nullptr;
  }
  std::memcpy(grown, block, std::min(platform::heap_usable_size(block), size));
  release(block);
  return grown;
}

namespace {

std::atomic<ReleaseObserver> release_observer{nullptr};

}  // namespace

void observe_releases(ReleaseObserver observer) noexcept {
  release_observer.store(observer);
}

void release(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  // A block whose pages the C library unmaps whole when it is freed leaves
  // nothing of itself in the process. Zeroing it first would only fault in
  // the pages that were never touched (a JSON parser's index for a large body
  // is mostly untouched), at a cost in time and memory for nothing.
  if (!platform::heap_block_unmapped_when_freed(block)) {
    const std::size_t usable = platform::heap_usable_size(block);
    wipe_bytes(block, usable);
    if (const ReleaseObserver observer = release_observer.load(std::memory_order_relaxed)) {
      observer(block, usable);
    }
  }
  platform::heap_free(block);
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

Text& Text::append(std::string_view text) {
  if (text.empty()) {
    return *this;
  }
  const std::size_t old_size = size();
  const std::size_t needed = old_size + text.size() + 1;
  if (needed > bytes_.capacity()) {
    // The text may be a part of this one: find it again after the move.
    const char* begin = bytes_.data();
    const bool inside = !bytes_.empty() && text.data() >= begin && text.data() < begin + old_size;
    const std::size_t offset = inside ? static_cast<std::size_t>(text.data() - begin) : 0;
    bytes_.reserve(std::max(needed, 2 * bytes_.capacity()));
    if (inside) {
      text = std::string_view(bytes_.data() + offset, text.size());
    }
  }
  bytes_.resize(needed);
  std::memmove(bytes_.data() + old_size, text.data(), text.size());
  bytes_[needed - 1] = '\0';
  return *this;
}

void Text::clear() noexcept {
  wipe_bytes(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void Text::resize(std::size_t size) {
  const std::size_t old_size = this->size();
  if (size == 0) {
    clear();
  } else if (size < old_size) {
    wipe_bytes(bytes_.data() + size, old_size - size);
    bytes_.resize(size + 1);
  } else if (size > old_size) {
    if (size + 1 > bytes_.capacity()) {
      bytes_.reserve(std::max(size + 1, 2 * bytes_.capacity()));
    }
    bytes_.resize(size + 1);
    bytes_[old_size] = '\0';
  }
}

Text operator+(const Text& a, std::string_view b) {
  Text joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  return joined;
}

}  // namespace secret
