// Opening a note with a fixed password. The first byte selects the form of
// the rest of the input:
// - even: 24 nonce bytes and then sealed bytes, opened with the key of the
//   fixed password and salt, derived once per process. The rest after the
//   nonce is also sealed as a content and opened again.
// - odd: the three Base64 texts of a reply (sealed content, salt, nonce, one
//   per line) given to decrypt_content. The key derivation of 100,000
//   iterations runs only for the fixed salt, so that executions stay fast;
//   other inputs that would reach it stop after the cheap checks.
//
// Properties: only a text or an error, never a crash; an opened text is valid
// UTF-8; a failure is the first failing step in the fixed order, with its
// fixed message and cause; decrypt_content and opening with the cached key
// agree, and so does opening in place; a sealed content opens to itself and
// not once a byte is changed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "crypto/crypto.hpp"
#include "text/text.hpp"

namespace {

constexpr std::string_view PASSWORD = "fuzzing password";
// The salt whose key is cached: the 16 bytes "quillvault-salt!".
constexpr std::array<std::uint8_t, crypto::SALT_LENGTH> SALT = {
    'q', 'u', 'i', 'l', 'l', 'v', 'a', 'u', 'l', 't', '-', 's', 'a', 'l', 't', '!'};

constexpr std::string_view DECRYPTION_FAILURE =
    "Failed to decrypt note. Wrong password or corrupted data.";
constexpr std::string_view DECRYPTION_CAUSE =
    "Decryption failed - wrong password or corrupted data";

const crypto::Key& cached_key() {
  static const crypto::Key key = crypto::derive_key(PASSWORD, SALT);
  return key;
}

using Nonce = std::span<const std::uint8_t, crypto::NONCE_LENGTH>;

// Opens with the cached key; the text when the tag matches.
std::optional<std::vector<std::uint8_t>> open_with_cached_key(
    Nonce nonce, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < crypto::TAG_LENGTH) {
    FUZZ_CHECK(!crypto::xchacha20_poly1305_open(cached_key(), nonce, {}, sealed, {}));
    return std::nullopt;
  }
  std::vector<std::uint8_t> plaintext(sealed.size() - crypto::TAG_LENGTH);
  if (!crypto::xchacha20_poly1305_open(cached_key(), nonce, {}, sealed, plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

void check_sealed(std::span<const std::uint8_t> input) {
  if (input.size() < crypto::NONCE_LENGTH) {
    return;
  }
  const Nonce nonce = input.first<crypto::NONCE_LENGTH>();
  const std::span<const std::uint8_t> rest = input.subspan(crypto::NONCE_LENGTH);
  if (const auto opened = open_with_cached_key(nonce, rest)) {
    // Only a sealed seed gets here; its text is checked as decrypt_content would.
    const std::optional<std::string> utf8_error = text::first_utf8_error(
        std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
    FUZZ_CHECK(!utf8_error || utf8_error->starts_with("invalid utf-8 sequence of ") ||
               utf8_error->starts_with("incomplete utf-8 byte sequence from index "));
  }

  std::vector<std::uint8_t> sealed(rest.size() + crypto::TAG_LENGTH);
  FUZZ_CHECK(crypto::xchacha20_poly1305_seal(cached_key(), nonce, {}, rest, sealed));
  const auto reopened = open_with_cached_key(nonce, sealed);
  FUZZ_CHECK(reopened && std::equal(reopened->begin(), reopened->end(), rest.begin(), rest.end()));
  // A changed byte, at a place that the input chooses, breaks the tag.
  const std::size_t place = rest.empty() ? 0 : rest.front() % sealed.size();
  sealed[place] ^= 0x01;
  FUZZ_CHECK(!open_with_cached_key(nonce, sealed));
}

std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

void check_single_cause(const ErrorChain& error, std::string_view message) {
  FUZZ_CHECK(error.message() == message);
  FUZZ_CHECK(error.causes().size() == 1);
}

// Opening in place, in a copy of the Base64 text: the same text or the same
// failure as decrypt_content.
void check_in_place(const Result<std::string>& opened, std::string_view content,
                    std::string_view salt, std::string_view nonce) {
  std::string buffer(content);
  const Result<std::size_t> length = crypto::decrypt_content_in_place(
      std::span(buffer.data(), buffer.size()), salt, nonce, PASSWORD);
  FUZZ_CHECK(length.ok() == opened.ok());
  if (opened) {
    FUZZ_CHECK(std::string_view(buffer.data(), length.value()) == opened.value());
  } else {
    FUZZ_CHECK(length.error().message() == opened.error().message());
    FUZZ_CHECK(length.error().causes() == opened.error().causes());
  }
}

void check_texts(std::string_view input) {
  const std::string_view content = next_line(input);
  const std::string_view salt = next_line(input);
  const std::string_view nonce = next_line(input);

  // The steps in their order, with the decoder of the codec's own harness.
  const Result<std::vector<std::uint8_t>> sealed = crypto::base64_decode(content);
  const Result<std::vector<std::uint8_t>> salt_bytes = crypto::base64_decode(salt);
  const Result<std::vector<std::uint8_t>> nonce_bytes = crypto::base64_decode(nonce);
  const bool derives = sealed && salt_bytes && nonce_bytes &&
                       salt_bytes.value().size() == crypto::SALT_LENGTH &&
                       nonce_bytes.value().size() == crypto::NONCE_LENGTH &&
                       sealed.value().size() >= crypto::TAG_LENGTH;
  if (derives &&
      !std::equal(SALT.begin(), SALT.end(), salt_bytes.value().begin(), salt_bytes.value().end())) {
    return;
  }

  const Result<std::string> opened = crypto::decrypt_content(content, salt, nonce, PASSWORD);
  check_in_place(opened, content, salt, nonce);
  if (!sealed) {
    check_single_cause(opened.error(), "Failed to decode encrypted content");
    FUZZ_CHECK(opened.error().causes().front() == sealed.error().message());
  } else if (!salt_bytes) {
    check_single_cause(opened.error(), "Failed to decode salt");
    FUZZ_CHECK(opened.error().causes().front() == salt_bytes.error().message());
  } else if (!nonce_bytes) {
    check_single_cause(opened.error(), "Failed to decode nonce");
    FUZZ_CHECK(opened.error().causes().front() == nonce_bytes.error().message());
  } else if (salt_bytes.value().size() != crypto::SALT_LENGTH) {
    FUZZ_CHECK(!opened && opened.error().message() == "Invalid salt length");
    FUZZ_CHECK(opened.error().causes().empty());
  } else if (nonce_bytes.value().size() != crypto::NONCE_LENGTH) {
    FUZZ_CHECK(!opened && opened.error().message() == "Invalid nonce length");
    FUZZ_CHECK(opened.error().causes().empty());
  } else {
    const auto expected = open_with_cached_key(Nonce(nonce_bytes.value()), sealed.value());
    if (!expected) {
      check_single_cause(opened.error(), DECRYPTION_FAILURE);
      FUZZ_CHECK(opened.error().causes().front() == DECRYPTION_CAUSE);
      return;
    }
    const std::string_view content_text(reinterpret_cast<const char*>(expected->data()),
                                        expected->size());
    if (const std::optional<std::string> utf8_error = text::first_utf8_error(content_text)) {
      check_single_cause(opened.error(), "Decrypted content is not valid UTF-8");
      FUZZ_CHECK(opened.error().causes().front() == *utf8_error);
    } else {
      FUZZ_CHECK(opened && opened.value() == content_text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  if ((data[0] & 1) == 0) {
    check_sealed(std::span(data + 1, size - 1));
  } else {
    check_texts(fuzz::as_text(data + 1, size - 1));
  }
  return 0;
}
