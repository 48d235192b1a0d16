// Secrets in memory: passwords, keys, deletion tokens, note texts, and
// everything built from them (note URLs, request bodies, rendered results).
//
// The promise: memory that held a secret is zeroed before it goes back to the
// allocator, whole (every byte the allocator gave, not only the bytes in use),
// on release and on every growth. It holds by construction, not by call site:
//
// - `secret::Text` is the one type for secret text. It never keeps bytes
//   inside the object (no small-string buffer that a stack frame or a freed
//   object would carry away); its storage comes from `secret::Allocator`,
//   which zeroes a block before freeing it. Copies are deep and wiped alike.
// - `allocate`/`reallocate`/`release` are the C-style functions behind it; the
//   program also hands them to the HTTP and TLS libraries, so that their
//   buffers (request and reply bodies among them) are zeroed when freed.
// - Note-sized bytes (a note's text, a reply body) live in memory::Buffer,
//   which keeps the same promise with huge pages and in-place growth.
//
// What it cannot promise: a copy that code makes outside these types (a
// std::string, a stack array) is not covered; keep secrets out of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace secret {

// Zeroes `length` bytes at `data` in a way that the compiler cannot drop.
void wipe_bytes(void* data, std::size_t length) noexcept;

// Zeroes `length` bytes of the calling thread's stack below the caller's
// frame, where functions that have returned may have left copies (a parser's
// short strings, for instance). It stops short of the stack's end where the
// platform tells where that is (platform::thread_stack), so that a stack of
// any size survives it; elsewhere the caller has to know that its stack has
// `length` bytes to spare. Where the platform tells which pages the thread
// never touched (platform::drop_untouched_stack), those are left alone: they
// hold nothing, and zeroing them would only fault them in.
// The thread's vector registers are zeroed too: string functions leave pieces
// of what they copied there, and whatever saves the registers later (the
// dynamic linker's lazy binding at exit, for one) would write them to the
// stack again.
void wipe_stack(std::size_t length) noexcept;

// The C allocator with wiping: a block from `allocate`, `allocate_zeroed`,
// `allocate_aligned` or `reallocate` is zeroed as far as it reaches
// (`usable_size`) before `release` frees it. A large block (128 KiB or more)
// is the exception: it has an anonymous mapping of its own, which `release`
// unmaps whole, leaving nothing of it in the process. Smaller blocks are the
// heap blocks of support/platform.hpp. `reallocate` always moves the bytes to
// a new block and releases the old one that way. Null on failure, as malloc.
// Every block given to `release` or `usable_size` must come from these
// functions; whichever malloc the process runs with, no byte outside a block
// is read.
void* allocate(std::size_t size) noexcept;
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
// At a multiple of `alignment`, a power of two.
void* allocate_aligned(std::size_t size, std::size_t alignment) noexcept;
void* reallocate(void* block, std::size_t size) noexcept;
void release(void* block) noexcept;
// How many bytes of `block` may be used, at least as many as were asked for.
std::size_t usable_size(const void* block) noexcept;

// For tests: a function that `release` calls with each block that it zeroed,
// before freeing it (nullptr: none).
using ReleaseObserver = void (*)(const void* block, std::size_t usable_size);
void observe_releases(ReleaseObserver observer) noexcept;

// A standard allocator on the functions above, for containers that hold
// secrets.
template <typename T>
struct Allocator {
  using value_type = T;

  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    void* block = secret::allocate(count * sizeof(T));
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { secret::release(block); }

  friend bool operator==(const Allocator&, const Allocator&) { return true; }
};

// Secret text: a byte string whose storage is always on the wiping allocator
// and always ends with a terminating zero byte after its `size()` bytes.
class Text {
 public:
  Text() = default;
  Text(std::string_view text) { append(text); }             // NOLINT: any text may become secret
  Text(const char* text) : Text(std::string_view(text)) {}  // NOLINT: as above
  Text(const std::string& text) : Text(std::string_view(text)) {}  // NOLINT: as above
  Text(const Text&) = default;
  Text& operator=(const Text&) = default;
  Text(Text&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  Text& operator=(Text&& other) noexcept;
  ~Text() = default;

  const char* data() const { return bytes_.empty() ? "" : bytes_.data(); }
  char* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
  const char* c_str() const { return data(); }
  std::size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads as text

  // Makes room for `capacity` bytes, so that appending up to it moves nothing.
  void reserve(std::size_t capacity) { bytes_.reserve(capacity + 1); }
  Text& append(std::string_view text);
  Text& operator+=(std::string_view text) { return append(text); }
  Text& operator+=(char c) { return append(std::string_view(&c, 1)); }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Zeroes the bytes in use and empties the text; the storage is kept.
  void clear() noexcept;
  // Sets the size: new bytes are zero, bytes given up are zeroed.
  void resize(std::size_t size);

  // One overload for each kind of text that it is compared with, so that
  // none of them needs a conversion that another would need as well.
  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }

 private:
  std::vector<char, Allocator<char>> bytes_;
};

// Secret bytes of a fixed size (a key, a subkey), held in the object itself
// and zeroed when it ends, wherever it lives (a stack frame, a coroutine's
// frame, another object).
template <std::size_t N>
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes& other) : bytes_(other.bytes_) {}
  Bytes& operator=(const Bytes& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~Bytes() { wipe_bytes(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  operator std::span<const std::uint8_t, N>() const {  // NOLINT: reads as bytes
    return std::span<const std::uint8_t, N>(bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Concatenation, for building texts that hold a secret in one expression.
Text operator+(const Text& a, std::string_view b);

}  // namespace secret
