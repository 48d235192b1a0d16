// UTF-8 validation with the position and length of the first bad sequence.
#include <cstring>

#include "text/text.hpp"

namespace text {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

std::string invalid_sequence(std::size_t length, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
         std::to_string(index);
}

std::string incomplete_sequence(std::size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

}  // namespace

// The length of a bad sequence is the number of bytes that start a well-formed
// sequence before the first byte that cannot continue it: 1 for a byte that
// cannot start a sequence (a continuation byte, C0, C1, F5 to FF) or for a lead
// byte whose next byte is out of its range (E0 needs A0..BF, ED 80..9F, F0
// 90..BF, F4 80..8F, the others 80..BF), else 2 or 3. When the input ends before
// such a well-formed start is complete, the sequence is incomplete instead.
std::optional<std::string> first_utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80;  // range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) {
        low = 0xA0;  // no overlong forms
      } else if (lead == 0xED) {
        high = 0x9F;  // no surrogates
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) {
        low = 0x90;  // no overlong forms
      } else if (lead == 0xF4) {
        high = 0x8F;  // nothing above U+10FFFF
      }
    } else {
      return invalid_sequence(1, i);
    }
    if (i + 1 >= n) {
      return incomplete_sequence(i);
    }
    if (s[i + 1] < low || s[i + 1] > high) {
      return invalid_sequence(1, i);
    }
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) {
        return incomplete_sequence(i);
      }
      if (!is_continuation(s[i + k])) {
        return invalid_sequence(k, i);
      }
    }
    i += width;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  return !first_utf8_error(bytes);
}

}  // namespace text
