#include "support/secret.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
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

// Zeroes the calling thread's vector registers. A string function that
// copied or searched a secret leaves pieces of it there, long after; the
// dynamic linker's lazy binding (at exit too), a signal or a context switch
// saves them to the stack, below any wipe that came before. (The general
// purpose registers that calls may change are changed by nearly every call;
// the vector ones beyond the first few only by the string functions.)
[[gnu::noinline, maybe_unused]] void clear_vector_registers() noexcept {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) {
    // The string functions for AVX-512 use the registers that only it has.
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
            : "memory");
  }
  if (__builtin_cpu_supports("avx")) {
    // All of the first sixteen, the upper halves included.
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  }
#elif defined(__aarch64__)
  asm volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
      "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\tmovi v15.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0" ::
          : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13",
            "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25",
            "v26", "v27", "v28", "v29", "v30", "v31");
#endif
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
  if (lowest < here) {
    // Below the lowest page that the thread has touched the stack holds
    // nothing: only the part above it is zeroed.
    const std::size_t untouched = platform::drop_untouched_stack(reinterpret_cast<void*>(lowest),
                                                                 (here & ~(page - 1)) - lowest);
    zero_stack_below(here - lowest - untouched);
  }
  clear_vector_registers();
#endif
}

// Large blocks: the allocator maps them itself.
//
// A large block that goes back to the system whole needs no zeroing: nothing
// of it stays in the process, and zeroing it would only fault in the pages
// that were never touched (a JSON parser's index for a large body is mostly
// untouched), at a cost in time and memory for nothing. Which blocks malloc
// unmaps on free is its own business: glibc marks them in the word before the
// block, but under another malloc (one preloaded for every program) that word
// belongs to something else and may not even be mapped (the block starting a
// page), and even under glibc reading it is a read outside the block, which a
// memory checker reports at every free. Finding out whether glibc's malloc is
// the one in use would keep those reads and the private layout of one C
// library. So the allocator serves a large block with a mapping of its own
// and keeps a list of them: a block is such a mapping when the list says so,
// and no byte outside a block is ever read. The list is searched only for a
// block at the one offset in a page where the allocator puts its own (one
// small block in hundreds), and holds only the large blocks alive at the time
// (a handful).
//
// Under the address sanitizer every block comes from its allocator, which
// then checks the large ones too; they are zeroed like the others.
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define QUILLVAULT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLVAULT_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef QUILLVAULT_ADDRESS_SANITIZER
constexpr bool OWN_MAPPINGS = false;
#else
constexpr bool OWN_MAPPINGS = true;
#endif

// From this size on (glibc's default threshold) a block has a mapping of its
// own.
constexpr std::size_t OWN_MAPPING_FROM = std::size_t{128} << 10;
// Mappings are made in these units: the smallest page size of the systems
// the program runs on (a larger page is a multiple of it).
constexpr std::size_t GRANULE = 4096;
// Where the block starts in its mapping: after the mapping's header, aligned
// for any alignment up to this (a cache line).
constexpr std::size_t BLOCK_OFFSET = 64;
constexpr std::size_t SIZE_LIMIT = static_cast<std::size_t>(-1);

// At the start of each of the allocator's own mappings.
struct Mapping {
  Mapping* next;
  std::size_t length;
};
static_assert(sizeof(Mapping) <= BLOCK_OFFSET);

constinit std::mutex mappings_lock;
Mapping* mappings = nullptr;  // the live ones, guarded by mappings_lock

bool own_mapping_for(std::size_t size, std::size_t alignment) {
  return OWN_MAPPINGS && size >= OWN_MAPPING_FROM && alignment <= BLOCK_OFFSET;
}

// A block of `size` bytes with a mapping of its own, zero-filled, or nullptr.
void* map_block(std::size_t size) {
  if (size > SIZE_LIMIT - BLOCK_OFFSET - (GRANULE - 1)) {
    return nullptr;
  }
  const std::size_t length = (size + BLOCK_OFFSET + GRANULE - 1) / GRANULE * GRANULE;
  auto* mapping = static_cast<Mapping*>(platform::map_region(length, platform::Access::read_write));
  if (mapping == nullptr) {
    return nullptr;
  }
  mapping->length = length;
  {
    const std::lock_guard lock(mappings_lock);
    mapping->next = mappings;
    mappings = mapping;
  }
  return reinterpret_cast<char*>(mapping) + BLOCK_OFFSET;
}

// The allocator's own mapping that holds `block`, taken off the list when
// `unlist`; nullptr for a block from the C library's heap.
Mapping* mapping_of(const void* block, bool unlist) {
  if (!OWN_MAPPINGS || reinterpret_cast<std::uintptr_t>(block) % GRANULE != BLOCK_OFFSET) {
    return nullptr;
  }
  const std::lock_guard lock(mappings_lock);
  for (Mapping** link = &mappings; *link != nullptr; link = &(*link)->next) {
    Mapping* mapping = *link;
    if (reinterpret_cast<const char*>(mapping) + BLOCK_OFFSET == block) {
      if (unlist) {
        *link = mapping->next;
      }
      return mapping;
    }
  }
  return nullptr;
}

}  // namespace

void* allocate(std::size_t size) noexcept {
  size = size == 0 ? 1 : size;
  return own_mapping_for(size, alignof(std::max_align_t)) ? map_block(size)
                                                          : platform::heap_allocate(size);
}

void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  count = count == 0 ? 1 : count;
  size = size == 0 ? 1 : size;
  if (count > SIZE_LIMIT / size) {
    return nullptr;
  }
  // A fresh mapping reads as zero, and its pages stay untouched.
  return own_mapping_for(count * size, alignof(std::max_align_t))
             ? map_block(count * size)
             : platform::heap_allocate_zeroed(count, size);
}

void* allocate_aligned(std::size_t size, std::size_t alignment) noexcept {
  size = size == 0 ? 1 : size;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return nullptr;
  }
  return own_mapping_for(size, alignment) ? map_block(size)
                                          : platform::heap_allocate_aligned(size, alignment);
}

std::size_t usable_size(const void* block) noexcept {
  const Mapping* mapping = mapping_of(block, false);
  return mapping != nullptr ? mapping->length - BLOCK_OFFSET : platform::heap_usable_size(block);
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
  void* grown = allocate(size);
  if (grown == nullptr) {
    return nullptr;
  }
  std::memcpy(grown, block, std::min(usable_size(block), size));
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
  // A mapping of its own goes back to the system whole: see above.
  if (Mapping* mapping = mapping_of(block, true)) {
    platform::unmap_region(mapping, mapping->length);
    return;
  }
  const std::size_t usable = platform::heap_usable_size(block);
  wipe_bytes(block, usable);
  if (const ReleaseObserver observer = release_observer.load(std::memory_order_relaxed)) {
    observer(block, usable);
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
