// Helpers shared by the crypto tests: hex text and the JSON vector files.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace crypto_test {

// Turns two digits into one byte, high half first, so "0aFf" gives 0x0a and 0xff. An empty text
// gives no bytes; an odd length or a character that is no hex digit, such as a space, throws
// std::invalid_argument.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  // Checked before the loop, so that hex[i + 1] stays inside the text.
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("odd hex length");
  }
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9')
      return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
      return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
      return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

// Copies byte for byte without decoding; the length comes from the vector, so zero bytes stay in
// the text.
inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::vector<std::uint8_t> as_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Parses tests/testdata/crypto/<name>; the parser owns the document.
inline simdjson::dom::element load_vectors(simdjson::dom::parser& parser, const char* name) {
  return parser.load(std::string(QUILLVAULT_TESTDATA_DIR) + "/crypto/" + name);
}

}  // namespace crypto_test
