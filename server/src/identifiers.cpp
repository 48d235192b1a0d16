#include "identifiers.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/platform.hpp"

namespace server {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The largest multiple of the alphabet's size below 256: bytes at or above it
// are dropped, so that every symbol is equally likely.
constexpr unsigned ACCEPTED_BELOW = 256 / ALPHABET.size() * ALPHABET.size();

bool is_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Appends `length` symbols to `out` (std::string or secret::Text).
template <typename Out>
Status append_random_symbols(Out& out, std::size_t length) {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t written = 0;
  while (written < length) {
    if (const int error = platform::random_bytes(bytes); error != 0) {
      return ErrorChain("Failed to draw random bytes", {os_error_text(error)});
    }
    for (std::uint8_t byte : bytes) {
      if (byte < ACCEPTED_BELOW && written < length) {
        out += ALPHABET[byte % ALPHABET.size()];
        ++written;
      }
    }
  }
  secret::wipe_bytes(bytes.data(), bytes.size());
  return {};
}

// `length` symbols in a new text of type Out.
template <typename Out>
Result<Out> random_text(std::size_t length) {
  Out text;
  text.reserve(length);
  if (Status drawn = append_random_symbols(text, length); !drawn) {
    return std::move(drawn).error();
  }
  return text;
}

}  // namespace

Result<std::string> random_alphanumeric(std::size_t length) {
  return random_text<std::string>(length);
}

Result<secret::Text> random_secret_alphanumeric(std::size_t length) {
  return random_text<secret::Text>(length);
}

bool is_note_id(std::string_view text) {
  if (text.size() != ID_LENGTH) {
    return false;
  }
  for (char c : text) {
    if (!is_alphanumeric(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace server
