/*
 * Sends the memory requests of OpenSSL, libcurl and C++ new and delete to the allocator in
 * secret::. The small functions at the top adapt it to the signatures each library expects, and
 * route_library_allocations registers them. The operators at the end replace the global ones by
 * being linked in, with no call needed. Blocks from all these routes end in secret::release, so
 * allocation and release have to be changed together.
 */
#include "wiping_allocation.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "support/secret.hpp"

namespace {

// OpenSSL passes the source file and line of the request in the last two parameters, which are
// ignored here.
void* openssl_allocate(std::size_t size, const char*, int) {
  return secret::allocate(size);
}
void* openssl_reallocate(void* block, std::size_t size, const char*, int) {
  return secret::reallocate(block, size);
}
void openssl_release(void* block, const char*, int) {
  secret::release(block);
}

void* curl_allocate(std::size_t size) {
  return secret::allocate(size);
}
void* curl_allocate_zeroed(std::size_t count, std::size_t size) {
  return secret::allocate_zeroed(count, size);
}
void* curl_reallocate(void* block, std::size_t size) {
  return secret::reallocate(block, size);
}
void curl_release(void* block) {
  secret::release(block);
}
char* curl_duplicate(const char* text) {
  // The size includes the terminating null, so "abc" takes 4 bytes.
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(secret::allocate(size));
  // On failure curl gets the null pointer, as it would from strdup.
  if (copy != nullptr) {
    std::memcpy(copy, text, size);
  }
  return copy;
}

void* allocate_or_throw(std::size_t size) {
  void* block = secret::allocate(size);
  // This form of operator new may not return null, so failure has to become an exception.
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void* allocate_aligned_or_throw(std::size_t size, std::align_val_t alignment) {
  void* block = secret::allocate_aligned(size, static_cast<std::size_t>(alignment));
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

}  // namespace

namespace wiping_allocation {

bool route_library_allocations() {
  // OpenSSL accepts replacements only before its first allocation, so this must run before any
  // other use of it, and before curl's setup, which may initialise OpenSSL.
  if (CRYPTO_set_mem_functions(openssl_allocate, openssl_reallocate, openssl_release) != 1) {
    return false;
  }
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_allocate, curl_release, curl_reallocate,
                              curl_duplicate, curl_allocate_zeroed) == CURLE_OK;
}

}  // namespace wiping_allocation

// The C++ heap of the program: every block is zeroed before it is freed.
void* operator new(std::size_t size) {
  return allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
  return allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // A nothrow form reports failure by returning null, so the result is passed on unchecked.
  return secret::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return secret::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned_or_throw(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  // The helper throws on failure, and an exception leaving this noexcept function would end the
  // program, so it is turned into null.
  try {
    return allocate_aligned_or_throw(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned_or_throw(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* block) noexcept {
  secret::release(block);
}
void operator delete[](void* block) noexcept {
  secret::release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  secret::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  secret::release(block);
}
// Called when a constructor throws inside a nothrow new expression.
void operator delete(void* block, const std::nothrow_t&) noexcept {
  secret::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  secret::release(block);
}
// Aligned blocks take the same way out as others, so secret::release has to accept what
// secret::allocate_aligned returns.
void operator delete(void* block, std::align_val_t) noexcept {
  secret::release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  secret::release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  secret::release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  secret::release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  secret::release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  secret::release(block);
}
