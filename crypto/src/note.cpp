// Sealing and opening of note contents, and the display texts of CryptoError.
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal.hpp"
#include "text/text.hpp"

namespace crypto {

// Only RandomGeneration carries a variable part; the other kinds give fixed texts and ignore
// description_.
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

// Shared by the paths for a too short note, a refused tag and a failed undo, so all of them report
// the same error.
ErrorChain decryption_failure() {
  return ErrorChain("Failed to decrypt note. Wrong password or corrupted data.",
                    {CryptoError(CryptoError::Decryption).display()});
}

// The caller puts the content at the front of `buffer` and leaves the last TAG_LENGTH bytes free:
// 5 bytes of content need a buffer of 5 + TAG_LENGTH. The sealed bytes replace the content, and
// the returned salt and nonce are needed to open them again.
Result<SealedInPlace> encrypt_content_in_place(std::span<std::uint8_t> buffer,
                                               std::string_view password) {
  // Without this check the unsigned subtraction below would wrap around. A buffer of exactly
  // TAG_LENGTH passes and seals empty content.
  if (buffer.size() < TAG_LENGTH) {
    return ErrorChain("Failed to encrypt content",
                      {CryptoError(CryptoError::Encryption).display()});
  }
  std::array<std::uint8_t, SALT_LENGTH> salt;
  if (auto error = internal::fill_random(salt)) {
    return ErrorChain("Failed to generate salt", {error->display()});
  }
  std::array<std::uint8_t, NONCE_LENGTH> nonce;
  if (auto error = internal::fill_random(nonce)) {
    return ErrorChain("Failed to generate nonce", {error->display()});
  }
  const Key key = derive_key(password, salt);
  const std::span<const std::uint8_t> content = buffer.first(buffer.size() - TAG_LENGTH);
  const bool sealed = xchacha20_poly1305_seal(key, nonce, {}, content, buffer);
  if (!sealed) {
    return ErrorChain("Failed to encrypt content",
                      {CryptoError(CryptoError::Encryption).display()});
  }
  return SealedInPlace{base64_encode(salt), base64_encode(nonce)};
}

Result<EncryptedPayload> encrypt_content(std::string_view content, std::string_view password) {
  std::vector<std::uint8_t> buffer(content.size() + TAG_LENGTH);
  std::copy(content.begin(), content.end(), buffer.begin());
  Result<SealedInPlace> sealed = encrypt_content_in_place(buffer, password);
  if (!sealed) {
    // A failure can leave plaintext in the buffer, so it is wiped before the vector releases its
    // memory.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return std::move(sealed).error();
  }
  return EncryptedPayload{base64_encode(buffer), std::move(sealed.value().salt),
                          std::move(sealed.value().nonce)};
}

// The decoded bytes overwrite the Base64 text, which fits because four characters give at most
// three bytes. The returned note's `sealed` is a view into `encrypted_content`, so that storage
// must outlive the note; salt and nonce are copied.
Result<SealedNote> decode_note_in_place(std::span<char> encrypted_content, std::string_view salt,
                                        std::string_view nonce) {
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(encrypted_content.data()),
                                       encrypted_content.size());
  Result<std::size_t> sealed_length = base64_decode_into(
      std::string_view(encrypted_content.data(), encrypted_content.size()), buffer);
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
  // Both lengths must be checked before the copies below, which write into fixed-size arrays.
  if (salt_bytes.value().size() != SALT_LENGTH) {
    return ErrorChain("Invalid salt length");
  }
  if (nonce_bytes.value().size() != NONCE_LENGTH) {
    return ErrorChain("Invalid nonce length");
  }
  // Guarantees that open_note_in_place can subtract TAG_LENGTH without wrapping around.
  if (sealed_length.value() < TAG_LENGTH) {
    return decryption_failure();
  }
  SealedNote note;
  note.sealed = buffer.first(sealed_length.value());
  std::copy(salt_bytes.value().begin(), salt_bytes.value().end(), note.salt.begin());
  std::copy(nonce_bytes.value().begin(), nonce_bytes.value().end(), note.nonce.begin());
  return note;
}

// Has three outcomes: the plaintext length, an empty optional when the tag is refused and the
// sealed bytes are restored for another try, or an error after which the content is wiped and
// cannot be retried. An empty note gives a length of 0, which is not the empty optional.
Result<std::optional<std::size_t>> open_note_in_place(const SealedNote& note,
                                                      std::string_view password) {
  const std::size_t length = note.sealed.size() - TAG_LENGTH;
  const std::span<std::uint8_t> text = note.sealed.first(length);
  const Key key = derive_key(password, note.salt);
  if (!xchacha20_poly1305_open(key, note.nonce, {}, note.sealed, text)) {
    // The cipher ran before the tag was refused. It is a stream cipher:
    // running it again with the same key and nonce turns what it wrote back
    // into the sealed bytes, so that nothing it produced stays and another
    // password can be tried on them.
    internal::XChaCha20Poly1305 undo;
    // XOR with the same keystream cancels out: a sealed byte 0x5A under keystream byte 0x3C became
    // 0x66, and 0x66 ^ 0x3C is 0x5A again. No tag is checked here, as only the cipher's output
    // matters.
    if (!undo.start(internal::XChaCha20Poly1305::Direction::Open, key, note.nonce, {}) ||
        !undo.update(text.data(), text.data(), length)) {
      OPENSSL_cleanse(text.data(), length);
      return decryption_failure();
    }
    return std::optional<std::size_t>();
  }
  const std::string_view opened(reinterpret_cast<const char*>(text.data()), length);
  // The tag has already matched, so this gets its own error rather than the wrong password one.
  // The error text is an owned string and survives the wipe.
  if (std::optional<std::string> utf8_error = text::first_utf8_error(opened)) {
    OPENSSL_cleanse(text.data(), length);
    return ErrorChain("Decrypted content is not valid UTF-8", {std::move(*utf8_error)});
  }
  return std::optional<std::size_t>(length);
}

// Makes a single attempt and returns the plaintext length. With a 16-byte tag, a 5-byte note
// arrives as 28 Base64 characters, decodes to 21 bytes and returns 5; whatever follows those 5
// bytes in the buffer is not content.
Result<std::size_t> decrypt_content_in_place(std::span<char> encrypted_content,
                                             std::string_view salt, std::string_view nonce,
                                             std::string_view password) {
  Result<SealedNote> note = decode_note_in_place(encrypted_content, salt, nonce);
  if (!note) {
    return std::move(note).error();
  }
  Result<std::optional<std::size_t>> opened = open_note_in_place(note.value(), password);
  if (!opened) {
    return std::move(opened).error();
  }
  // An empty optional means another password could be tried, but the note is not handed back here,
  // so it becomes a plain failure.
  if (!opened.value()) {
    OPENSSL_cleanse(note.value().sealed.data(), note.value().sealed.size());
    return decryption_failure();
  }
  return *opened.value();
}

Result<std::string> decrypt_content(std::string_view encrypted_content, std::string_view salt,
                                    std::string_view nonce, std::string_view password) {
  std::string content(encrypted_content);
  Result<std::size_t> opened = decrypt_content_in_place(content, salt, nonce, password);
  if (!opened) {
    return std::move(opened).error();
  }
  // Cuts off the tag and the leftover Base64 text behind the plaintext.
  content.resize(opened.value());
  return content;
}

}  // namespace crypto
