// Pieces shared by the files of the crypto library; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <openssl/types.h>

#include "crypto/crypto.hpp"

namespace crypto::internal {

// Fills `buffer` from the operating system's secure random source, or returns the
// source's failure as RandomGeneration.
std::optional<CryptoError> fill_random(std::span<std::uint8_t> buffer);

// One AEAD_XChaCha20_Poly1305 operation whose content is fed in pieces of any
// size. The caller checks the total length against AEAD_CONTENT_LIMIT.
class XChaCha20Poly1305 {
 public:
  enum class Direction { Seal, Open };

  XChaCha20Poly1305() = default;
  XChaCha20Poly1305(const XChaCha20Poly1305&) = delete;
  XChaCha20Poly1305& operator=(const XChaCha20Poly1305&) = delete;
  ~XChaCha20Poly1305();

  // Derives the subkey and sets up the cipher; the associated data comes first.
  [[nodiscard]] bool start(Direction direction, std::span<const std::uint8_t, KEY_LENGTH> key,
                           std::span<const std::uint8_t, NONCE_LENGTH> nonce,
                           std::span<const std::uint8_t> associated_data);
  // Encrypts or decrypts `length` bytes; `in` and `out` may be the same buffer.
  [[nodiscard]] bool update(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
  // Sealing: writes the tag.
  [[nodiscard]] bool finish_seal(std::span<std::uint8_t, TAG_LENGTH> tag);
  // Opening: compares the received tag in constant time; true only on a match.
  [[nodiscard]] bool finish_open(std::span<const std::uint8_t, TAG_LENGTH> tag);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace crypto::internal
