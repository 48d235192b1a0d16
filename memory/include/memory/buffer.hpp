// A byte buffer for note-sized data (a reply body, a note's text): buffers of
// LARGE_BUFFER bytes or more are placed so that the kernel can back them with
// transparent huge pages, and every buffer is wiped before its memory is
// released, because it may have held a note's text.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

namespace memory {

// From this size on a buffer gets a region of its own, aligned to and sized in
// huge pages (2 MiB), marked for transparent huge pages before it is touched:
// one page fault per 2 MiB instead of one per 4 KiB. Where the kernel has
// them off, or the system has none, the region is used with ordinary pages.
inline constexpr std::size_t LARGE_BUFFER = std::size_t{2} << 20;

// The largest capacity a buffer may have: rounding it up to whole huge pages
// (and one page more for aligning the mapping) stays far from wrapping.
inline constexpr std::size_t MAX_CAPACITY = std::numeric_limits<std::size_t>::max() / 4;

class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Makes room for `capacity` bytes, keeping the bytes in use. False when the
  // memory cannot be had or `capacity` exceeds MAX_CAPACITY; the buffer is
  // then unchanged. A large buffer grows by moving its pages, never by
  // copying them, where the system can move pages (platform::move_region);
  // elsewhere its bytes are copied a huge page at a time, each old one wiped
  // and unmapped once copied.
  [[nodiscard]] bool reserve(std::size_t capacity);
  // Sets the number of bytes in use (new ones are not initialised), growing
  // as reserve() does. Bytes given up are wiped.
  [[nodiscard]] bool resize(std::size_t size);
  // Wipes the bytes in use and sets the size to 0; the memory is kept.
  void clear();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<char> span() { return {data_, size_}; }
  std::span<const char> span() const { return {data_, size_}; }

 private:
  // Moves the bytes in use into `region` (of `capacity` bytes, from malloc or
  // a mapping), then wipes and releases the old memory.
  void move_bytes_into(char* region, std::size_t capacity, bool mapped);
  // Wipes the bytes in use and gives the memory back.
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // A large buffer's mapping (its length is capacity_); false: from malloc.
  bool mapped_ = false;
};

}  // namespace memory
