// The escaping of texts from the service before they reach a terminal.
//
// Properties of the output: no C0 control other than line feed, tab and a
// carriage return that ends a line ("\r\n"), no DEL, no C1 control encoded in UTF-8 and no byte
// 0x80 to 0x9F outside a valid UTF-8 sequence (a terminal that is not in UTF-8 mode reads such a
// byte as a C1 control: 0x9B as the 8-bit CSI). Valid UTF-8 stays valid, and
// a text that holds none of these characters passes unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "text/text.hpp"

namespace {

// The length of the valid UTF-8 sequence that starts at `i`, or 0.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  for (std::size_t width = 2; width <= 4 && i + width <= text.size(); ++width) {
    if (text::is_valid_utf8(text.substr(i, width))) {
      return width;
    }
  }
  return 0;
}

// The code point of a valid sequence of two to four bytes.
std::uint32_t code_point(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  std::uint32_t value = lead & (0x7fu >> sequence.size());
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    value = (value << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3fu);
  }
  return value;
}

bool is_c1(std::uint32_t value) {
  return value >= 0x80 && value <= 0x9f;
}

// Whether `text` holds anything that a terminal could take for a control.
// Checks every byte of the text; returns true when it is harmless.
bool is_harmless(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // A carriage return is harmless only where it ends a line ("\r\n").
      const bool line_end = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      if ((byte < 0x20 && byte != '\n' && byte != '\t' && !line_end) || byte == 0x7f) {
        return false;
      }
      ++i;
    } else if (const std::size_t length = sequence_length(text, i); length != 0) {
      if (is_c1(code_point(text.substr(i, length)))) {
        return false;
      }
      i += length;
    } else {
      if (is_c1(byte)) {
        return false;
      }
      ++i;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::string escaped = text::escape_controls(input);
  FUZZ_CHECK(is_harmless(escaped));
  if (text::is_valid_utf8(input)) {
    FUZZ_CHECK(text::is_valid_utf8(escaped));
  }
  if (is_harmless(input)) {
    FUZZ_CHECK(escaped == input);
  }
  return 0;
}
