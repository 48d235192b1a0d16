// AEAD_XChaCha20_Poly1305: HChaCha20 turns the key and the first 16 nonce bytes
// into a subkey; OpenSSL's ChaCha20-Poly1305 then runs with that subkey and the
// 12-byte nonce of four zero bytes followed by nonce bytes 16 to 23.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>

#include "internal.hpp"

namespace crypto {

Key hchacha20(std::span<const std::uint8_t, KEY_LENGTH> key,
              std::span<const std::uint8_t, 16> input) {
  Key subkey;
  // Plain computation: needs no library initialisation and cannot fail.
  crypto_core_hchacha20(subkey.data(), input.data(), key.data(), nullptr);
  return subkey;
}

namespace internal {

namespace {

// OpenSSL takes `int` lengths. Pieces of this size also keep the two passes that
// OpenSSL makes over each piece (ChaCha20, then Poly1305) inside the cache.
constexpr std::size_t PIECE = std::size_t{1} << 18;
static_assert(PIECE <= INT_MAX);

}  // namespace

XChaCha20Poly1305::~XChaCha20Poly1305() {
  // Freeing the context also wipes the subkey and the cipher state inside it.
  EVP_CIPHER_CTX_free(ctx_);
}

bool XChaCha20Poly1305::start(Direction direction, std::span<const std::uint8_t, KEY_LENGTH> key,
                              std::span<const std::uint8_t, NONCE_LENGTH> nonce,
                              std::span<const std::uint8_t> associated_data) {
  if (ctx_ != nullptr) {
    return false;
  }
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) {
    return false;
  }
  const Key subkey = hchacha20(key, nonce.first<16>());
  std::array<std::uint8_t, 12> short_nonce{};
  std::copy(nonce.begin() + 16, nonce.end(), short_nonce.begin() + 4);
  const int encrypt = direction == Direction::Seal ? 1 : 0;
  const bool ok = EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, subkey.data(),
                                    short_nonce.data(), encrypt) == 1;
  if (!ok) {
    return false;
  }
  const std::uint8_t* data = associated_data.data();
  std::size_t left = associated_data.size();
  while (left > 0) {
    const std::size_t piece = std::min(left, PIECE);
    int written = 0;
    if (EVP_CipherUpdate(ctx_, nullptr, &written, data, static_cast<int>(piece)) != 1) {
      return false;
    }
    data += piece;
    left -= piece;
  }
  return true;
}

bool XChaCha20Poly1305::update(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    const std::size_t piece = std::min(length, PIECE);
    int written = 0;
    if (EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    in += piece;
    out += piece;
    length -= piece;
  }
  return true;
}

bool XChaCha20Poly1305::finish_seal(std::span<std::uint8_t, TAG_LENGTH> tag) {
  int written = 0;
  return EVP_CipherFinal_ex(ctx_, nullptr, &written) == 1 && written == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LENGTH),
                             tag.data()) == 1;
}

bool XChaCha20Poly1305::finish_open(std::span<const std::uint8_t, TAG_LENGTH> tag) {
  // OpenSSL compares the received tag with its own in constant time inside the
  // final call. The control call only reads the tag, whatever its pointer type.
  int written = 0;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LENGTH),
                             const_cast<std::uint8_t*>(tag.data())) == 1 &&
         EVP_CipherFinal_ex(ctx_, nullptr, &written) == 1 && written == 0;
}

}  // namespace internal

bool xchacha20_poly1305_seal(std::span<const std::uint8_t, KEY_LENGTH> key,
                             std::span<const std::uint8_t, NONCE_LENGTH> nonce,
                             std::span<const std::uint8_t> associated_data,
                             std::span<const std::uint8_t> plaintext,
                             std::span<std::uint8_t> sealed) {
  if (plaintext.size() >= AEAD_CONTENT_LIMIT || sealed.size() != plaintext.size() + TAG_LENGTH) {
    return false;
  }
  internal::XChaCha20Poly1305 aead;
  return aead.start(internal::XChaCha20Poly1305::Direction::Seal, key, nonce, associated_data) &&
         aead.update(plaintext.data(), sealed.data(), plaintext.size()) &&
         aead.finish_seal(sealed.last<TAG_LENGTH>());
}

bool xchacha20_poly1305_open(std::span<const std::uint8_t, KEY_LENGTH> key,
                             std::span<const std::uint8_t, NONCE_LENGTH> nonce,
                             std::span<const std::uint8_t> associated_data,
                             std::span<const std::uint8_t> sealed,
                             std::span<std::uint8_t> plaintext) {
  if (sealed.size() < TAG_LENGTH) {
    return false;
  }
  const std::size_t length = sealed.size() - TAG_LENGTH;
  if (length >= AEAD_CONTENT_LIMIT || plaintext.size() != length) {
    return false;
  }
  internal::XChaCha20Poly1305 aead;
  return aead.start(internal::XChaCha20Poly1305::Direction::Open, key, nonce, associated_data) &&
         aead.update(sealed.data(), plaintext.data(), length) &&
         aead.finish_open(sealed.last<TAG_LENGTH>());
}

}  // namespace crypto
