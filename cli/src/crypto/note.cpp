// Sealing and opening of note contents, and the display texts of CryptoError.
#include <openssl/crypto.h>

#include "crypto/internal.hpp"
#include "text/text.hpp"

namespace crypto {

std::string CryptoError::display() const {
  switch (kind_) {
    case RandomGeneration:
      return "Failed to generate random bytes: " + description_;
    case Encryption:
      return "Encryption failed";
    case Decryption:
      return "Decryption failed - wrong password or corrupted data";
    case InvalidKey:
      return "Invalid key length";
  }
  return {};
}

namespace {

// Seals the content and returns the Base64 text of ciphertext and tag. The
// content is sealed slice by slice and each slice is encoded at once, so the
// sealed bytes never exist in full: the peak is the content plus its text.
std::optional<std::string> seal_to_base64(std::string_view content,
                                          std::span<const std::uint8_t, KEY_LENGTH> key,
                                          std::span<const std::uint8_t, NONCE_LENGTH> nonce) {
  if (content.size() >= AEAD_CONTENT_LIMIT) {
    return std::nullopt;
  }
  internal::XChaCha20Poly1305 aead;
  if (!aead.start(internal::XChaCha20Poly1305::Direction::Seal, key, nonce, {})) {
    return std::nullopt;
  }
  // A multiple of three, so that every full slice encodes without padding.
  constexpr std::size_t SLICE = 3 * 16 * 1024;
  constexpr std::size_t SLICE_TEXT = SLICE / 3 * 4;
  std::vector<std::uint8_t> slice(SLICE + TAG_LENGTH);
  std::string text(base64_encoded_length(content.size() + TAG_LENGTH), '\0');
  const auto* in = reinterpret_cast<const std::uint8_t*>(content.data());
  std::size_t left = content.size();
  char* out = text.data();
  for (; left > SLICE; in += SLICE, left -= SLICE, out += SLICE_TEXT) {
    if (!aead.update(in, slice.data(), SLICE)) {
      return std::nullopt;
    }
    base64_encode_into(std::span(slice.data(), SLICE), std::span(out, SLICE_TEXT));
  }
  // The last slice, at most SLICE bytes, followed by the tag.
  if (!aead.update(in, slice.data(), left) ||
      !aead.finish_seal(std::span<std::uint8_t, TAG_LENGTH>(slice.data() + left, TAG_LENGTH))) {
    return std::nullopt;
  }
  base64_encode_into(std::span(slice.data(), left + TAG_LENGTH),
                     std::span(out, base64_encoded_length(left + TAG_LENGTH)));
  return text;
}

ErrorChain decryption_failure() {
  return ErrorChain("Failed to decrypt note. Wrong password or corrupted data.",
                    {CryptoError(CryptoError::Decryption).display()});
}

}  // namespace

Result<EncryptedPayload> encrypt_content(std::string_view content, std::string_view password) {
  std::array<std::uint8_t, SALT_LENGTH> salt;
  if (auto error = internal::fill_random(salt)) {
    return ErrorChain("Failed to generate salt", {error->display()});
  }
  std::array<std::uint8_t, NONCE_LENGTH> nonce;
  if (auto error = internal::fill_random(nonce)) {
    return ErrorChain("Failed to generate nonce", {error->display()});
  }
  std::array<std::uint8_t, KEY_LENGTH> key = derive_key(password, salt);
  std::optional<std::string> sealed = seal_to_base64(content, key, nonce);
  OPENSSL_cleanse(key.data(), key.size());
  if (!sealed) {
    return ErrorChain("Failed to encrypt content",
                      {CryptoError(CryptoError::Encryption).display()});
  }
  return EncryptedPayload{std::move(*sealed), base64_encode(salt), base64_encode(nonce)};
}

Result<std::string> decrypt_content(std::string_view encrypted_content, std::string_view salt,
                                    std::string_view nonce, std::string_view password) {
  // The sealed bytes are decoded into the string that is returned and opened in
  // place, so a large note is held once as text and once as bytes.
  std::string content(base64_decoded_capacity(encrypted_content.size()), '\0');
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(content.data()),
                                       content.size());
  Result<std::size_t> sealed_length = base64_decode_into(encrypted_content, buffer);
  if (!sealed_length) {
    return ErrorChain("Failed to decode encrypted content", {sealed_length.error().message()});
  }
  Result<std::vector<std::uint8_t>> salt_bytes = base64_decode(salt);
  if (!salt_bytes) {
    return ErrorChain("Failed to decode salt", {salt_bytes.error().message()});
  }
  Result<std::vector<std::uint8_t>> nonce_bytes = base64_decode(nonce);
  if (!nonce_bytes) {
    return ErrorChain("Failed to decode nonce", {nonce_bytes.error().message()});
  }
  if (salt_bytes.value().size() != SALT_LENGTH) {
    return ErrorChain("Invalid salt length");
  }
  if (nonce_bytes.value().size() != NONCE_LENGTH) {
    return ErrorChain("Invalid nonce length");
  }
  if (sealed_length.value() < TAG_LENGTH) {
    return decryption_failure();
  }
  const std::size_t length = sealed_length.value() - TAG_LENGTH;

  std::array<std::uint8_t, KEY_LENGTH> key =
      derive_key(password, std::span<const std::uint8_t, SALT_LENGTH>(salt_bytes.value()));
  const bool opened =
      xchacha20_poly1305_open(key, std::span<const std::uint8_t, NONCE_LENGTH>(nonce_bytes.value()),
                              {}, buffer.first(sealed_length.value()), buffer.first(length));
  OPENSSL_cleanse(key.data(), key.size());
  if (!opened) {
    return decryption_failure();
  }
  content.resize(length);
  if (std::optional<std::string> utf8_error = text::first_utf8_error(content)) {
    return ErrorChain("Decrypted content is not valid UTF-8", {std::move(*utf8_error)});
  }
  return content;
}

}  // namespace crypto
