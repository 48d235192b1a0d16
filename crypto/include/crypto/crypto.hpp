// Note cryptography: passwords, key derivation (PBKDF2-HMAC-SHA256), sealing and
// opening of note contents (XChaCha20-Poly1305) and the strict Base64 form in which
// sealed bytes, salts and nonces travel.
//
// The module keeps no state and does no input or output besides drawing random
// bytes from the operating system. Every failure is returned as an ErrorChain whose
// innermost entry is the display text of a CryptoError or of a decoder.
//
// Secrets: passwords are secret::Text and keys secret::Bytes, which wipe
// themselves; the working state of the key derivation is wiped before
// returning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace crypto {

inline constexpr std::size_t PASSWORD_LENGTH = 24;
// The 64 password symbols; a random byte's low six bits index into it.
inline constexpr std::string_view PASSWORD_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr std::size_t SALT_LENGTH = 16;
inline constexpr std::size_t NONCE_LENGTH = 24;
inline constexpr std::size_t KEY_LENGTH = 32;
inline constexpr std::size_t TAG_LENGTH = 16;
inline constexpr std::uint32_t PBKDF2_ITERATIONS = 100000;

// The largest content the AEAD may seal is one byte less than this (2^38 - 64):
// the 32-bit block counter starts at 1 and must not wrap.
inline constexpr std::uint64_t AEAD_CONTENT_LIMIT = (std::uint64_t{1} << 38) - 64;

// The module's error. `display()` gives the text that appears as the innermost
// cause of an ErrorChain.
class CryptoError {
 public:
  enum class Kind { RandomGeneration, Encryption, Decryption, InvalidKey };
  using enum Kind;

  CryptoError(Kind kind) : kind_(kind) {}  // NOLINT: implicit, so `CryptoError e = Decryption;`
  // A failure of the random source, with the source's own description.
  static CryptoError random_generation(std::string description) {
    CryptoError error(RandomGeneration);
    error.description_ = std::move(description);
    return error;
  }

  Kind kind() const { return kind_; }
  // The random source's description; empty for the other kinds.
  const std::string& description() const { return description_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string description_;
};

// The result of sealing a content: three Base64 texts.
struct EncryptedPayload {
  std::string encrypted_content;  // ciphertext followed by the tag
  std::string salt;               // 16 bytes: 24 characters ending in "=="
  std::string nonce;              // 24 bytes: 32 characters
};

// A new password of PASSWORD_LENGTH symbols of PASSWORD_ALPHABET (144 random bits).
Result<secret::Text> generate_password();

// PBKDF2-HMAC-SHA256 with PBKDF2_ITERATIONS iterations and a 32-byte output. The
// password's bytes are used exactly as given (the empty password included).
using Key = secret::Bytes<KEY_LENGTH>;
Key derive_key(std::string_view password, std::span<const std::uint8_t, SALT_LENGTH> salt);

// Draws a fresh salt and nonce, derives the key and seals the content's bytes.
Result<EncryptedPayload> encrypt_content(std::string_view content, std::string_view password);

// Decodes the three Base64 texts, checks the salt and nonce lengths, derives the
// key, opens the sealed bytes and checks that the result is UTF-8, in this order.
Result<std::string> decrypt_content(std::string_view encrypted_content, std::string_view salt,
                                    std::string_view nonce, std::string_view password);

// The two operations in place, for large notes, which are then held once.
//
// Sealing: `buffer` holds the content followed by TAG_LENGTH bytes of room;
// the content is sealed where it is and the tag written after it, so the
// buffer ends up holding the sealed bytes. The result is the salt and nonce
// as Base64 texts; the sealed bytes are left for the caller to encode.
struct SealedInPlace {
  std::string salt;
  std::string nonce;
};
Result<SealedInPlace> encrypt_content_in_place(std::span<std::uint8_t> buffer,
                                               std::string_view password);
// Opening in two steps, so that more than one password can be tried on one
// note: its Base64 text, in a buffer of the caller's, is decoded where it is
// (with the checks of decrypt_content up to the opening, in the same order;
// sealed bytes too short for a tag fail as a wrong password does), then
// opened there.
struct SealedNote {
  std::span<std::uint8_t> sealed;  // ciphertext followed by the tag
  std::array<std::uint8_t, SALT_LENGTH> salt{};
  std::array<std::uint8_t, NONCE_LENGTH> nonce{};
};
Result<SealedNote> decode_note_in_place(std::span<char> encrypted_content, std::string_view salt,
                                        std::string_view nonce);
// The length of the note's text, which then starts at note.sealed.data(); or
// nothing when the password does not open the sealed bytes (a wrong password
// or altered bytes), which are then as they were before. A text that is not
// UTF-8 is wiped and refused.
Result<std::optional<std::size_t>> open_note_in_place(const SealedNote& note,
                                                      std::string_view password);
// The failure of an opening that the password did not pass: "Failed to
// decrypt note. Wrong password or corrupted data."
ErrorChain decryption_failure();

// Opening in one step: `encrypted_content` is the Base64 text in a buffer of the caller's;
// it is decoded and opened where it is, with the checks of decrypt_content in
// the same order. The result is the length of the note's text, which then
// starts at encrypted_content.data(). On a failure after opening began, the
// bytes it produced are wiped.
Result<std::size_t> decrypt_content_in_place(std::span<char> encrypted_content,
                                             std::string_view salt, std::string_view nonce,
                                             std::string_view password);

// ---------------------------------------------------------------------------
// Base64: the standard alphabet with "=" padding. Decoding accepts only the
// canonical padded form; the error message is one of
//   "Invalid symbol <byte>, offset <offset>."
//   "Invalid input length: <length>"
//   "Invalid last symbol <byte>, offset <offset>."
//   "Invalid padding"

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The same codec on caller-provided buffers, for large contents.
inline constexpr std::size_t base64_encoded_length(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}
// The most bytes that decoding `text_length` characters may write; never more
// than `text_length`, so that a text can be decoded where it is.
inline constexpr std::size_t base64_decoded_capacity(std::size_t text_length) {
  return text_length / 4 * 3 + (text_length % 4 > 1 ? text_length % 4 - 1 : 0);
}
// `out` holds exactly base64_encoded_length(bytes.size()) characters.
void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out);
// The characters [offset, offset + out.size()) of the Base64 text of `bytes`,
// for a text written piece by piece; the range lies inside the text.
void base64_encode_range(std::span<const std::uint8_t> bytes, std::size_t offset,
                         std::span<char> out);
// `out` holds at least base64_decoded_capacity(text.size()) bytes and may begin
// where `text` begins (decoding in place); the result is the number of bytes
// written (a smaller `out` is refused). On failure the contents of `out` are
// unspecified.
Result<std::size_t> base64_decode_into(std::string_view text, std::span<std::uint8_t> out);

// ---------------------------------------------------------------------------
// SHA-256, for telling whether a text is still where the program put it
// without keeping a copy of it (the clipboard's clearing compares digests).

inline constexpr std::size_t DIGEST_LENGTH = 32;
using Digest = std::array<std::uint8_t, DIGEST_LENGTH>;
Digest sha256(std::string_view bytes);

// ---------------------------------------------------------------------------
// Building blocks of the operations above, for tests and benchmarks.

// PBKDF2-HMAC-SHA256 for any salt, iteration count (at least 1) and output length.
void pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out);

// HChaCha20 of a key and the first 16 nonce bytes: the XChaCha20 subkey.
Key hchacha20(std::span<const std::uint8_t, KEY_LENGTH> key,
              std::span<const std::uint8_t, 16> input);

// AEAD_XChaCha20_Poly1305. Sealing writes the ciphertext followed by the tag into
// `sealed` (plaintext size + TAG_LENGTH bytes); opening writes the plaintext into
// `plaintext` (sealed size - TAG_LENGTH bytes; it may begin where `sealed` begins)
// and fails unless the tag matches. Both refuse contents of AEAD_CONTENT_LIMIT
// bytes or more.
[[nodiscard]] bool xchacha20_poly1305_seal(std::span<const std::uint8_t, KEY_LENGTH> key,
                                           std::span<const std::uint8_t, NONCE_LENGTH> nonce,
                                           std::span<const std::uint8_t> associated_data,
                                           std::span<const std::uint8_t> plaintext,
                                           std::span<std::uint8_t> sealed);
[[nodiscard]] bool xchacha20_poly1305_open(std::span<const std::uint8_t, KEY_LENGTH> key,
                                           std::span<const std::uint8_t, NONCE_LENGTH> nonce,
                                           std::span<const std::uint8_t> associated_data,
                                           std::span<const std::uint8_t> sealed,
                                           std::span<std::uint8_t> plaintext);

}  // namespace crypto
