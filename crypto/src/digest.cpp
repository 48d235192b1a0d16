/*
 * Hashes a byte string with libsodium's one-shot SHA-256 and returns the digest by value.
 */
#include <sodium.h>

#include "crypto/crypto.hpp"

namespace crypto {

Digest sha256(std::string_view bytes) {
  Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

}  // namespace crypto
