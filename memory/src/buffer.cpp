#include "memory/buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "support/platform.hpp"
#include "support/secret.hpp"

namespace memory {

namespace {

constexpr std::size_t HUGE_PAGE = LARGE_BUFFER;

std::size_t round_to_huge_pages(std::size_t length) {
  return (length + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
}

// An address range of `length` bytes (a multiple of HUGE_PAGE) that starts on
// a huge-page boundary, or nullptr. One huge page more is mapped than needed,
// and what lies outside the aligned range is given back.
char* map_aligned(std::size_t length, platform::Access access) {
  void* raw = platform::map_region(length + HUGE_PAGE, access);
  if (raw == nullptr) {
    return nullptr;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
  if (aligned > start) {
    platform::unmap_region(raw, aligned - start);
  }
  const std::uintptr_t end = start + length + HUGE_PAGE;
  if (end > aligned + length) {
    platform::unmap_region(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  }
  return reinterpret_cast<char*>(aligned);
}

// Where pages cannot move: copies the `used` bytes of a large buffer's region
// `from` (of `length` bytes, whole huge pages) into `to` a huge page at a
// time, wiping and unmapping each huge page of `from` once it is copied. The
// process holds at most one huge page of the bytes twice, never all of them.
void copy_by_huge_pages(char* from, std::size_t used, std::size_t length, char* to) {
  for (std::size_t offset = 0; offset < length; offset += HUGE_PAGE) {
    if (offset < used) {
      const std::size_t piece = std::min(HUGE_PAGE, used - offset);
      std::memcpy(to + offset, from + offset, piece);
      secret::wipe_bytes(from + offset, piece);
    }
    platform::unmap_region(from + offset, HUGE_PAGE);
  }
}

}  // namespace

Buffer::~Buffer() {
  release();
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

bool Buffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) {
    return true;
  }
  if (capacity > MAX_CAPACITY) {
    return false;
  }
  if (capacity < LARGE_BUFFER) {
    char* grown = static_cast<char*>(secret::allocate(capacity));
    if (grown == nullptr) {
      return false;
    }
    move_bytes_into(grown, capacity, false);
    return true;
  }

  const std::size_t length = round_to_huge_pages(capacity);
  if (mapped_ && platform::can_move_regions()) {
    // The pages move to an aligned range reserved for them (the kernel moves
    // whole huge pages when both ends are aligned): nothing is copied, and
    // the old and the new range never hold the bytes twice.
    char* target = map_aligned(length, platform::Access::none);
    if (target == nullptr) {
      return false;
    }
    void* moved = platform::move_region(data_, capacity_, target, length);
    if (moved == nullptr) {
      platform::unmap_region(target, length);
      return false;
    }
    data_ = static_cast<char*>(moved);
    capacity_ = length;
    platform::advise_huge_pages(data_, capacity_);
    return true;
  }
  // From malloc, or where pages cannot move: the bytes are copied to a new
  // region, and the old memory is wiped and given back.
  char* region = map_aligned(length, platform::Access::read_write);
  if (region == nullptr) {
    return false;
  }
  platform::advise_huge_pages(region, length);
  if (mapped_) {
    copy_by_huge_pages(data_, size_, capacity_, region);
    data_ = region;
    capacity_ = length;
    return true;
  }
  move_bytes_into(region, length, true);
  return true;
}

void Buffer::move_bytes_into(char* region, std::size_t capacity, bool mapped) {
  if (size_ > 0) {
    std::memcpy(region, data_, size_);
  }
  const std::size_t size = size_;
  release();
  data_ = region;
  size_ = size;
  capacity_ = capacity;
  mapped_ = mapped;
}

bool Buffer::resize(std::size_t size) {
  if (size > capacity_ && !reserve(std::max(size, std::min(2 * capacity_, MAX_CAPACITY)))) {
    return false;
  }
  if (size < size_) {
    secret::wipe_bytes(data_ + size, size_ - size);
  }
  size_ = size;
  return true;
}

void Buffer::clear() {
  if (size_ > 0) {
    secret::wipe_bytes(data_, size_);
  }
  size_ = 0;
}

void Buffer::release() {
  clear();
  if (mapped_) {
    platform::unmap_region(data_, capacity_);
  } else {
    secret::release(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

}  // namespace memory
