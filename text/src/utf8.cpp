// UTF-8 validation with the position and length of the first bad sequence,
// and decoding one character. Both follow the same rule of well-formed
// sequences: what each lead byte allows after it.
#include <cstring>

#include "text/text.hpp"

namespace text {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// What a byte allows as the start of a sequence: the sequence's length (0
// when it cannot start one) and the range of the byte after it. E0 needs
// A0..BF and F0 90..BF (no overlong forms), ED 80..9F (no surrogates), F4
// 80..8F (nothing above U+10FFFF); the others 80..BF. C0, C1 and F5 to FF
// start nothing, nor does a continuation byte.
struct Lead {
  std::size_t length;
  unsigned low;
  unsigned high;
};

Lead lead_of(unsigned char byte) {
  if (byte < 0x80) {
    return {1, 0, 0};
  }
  if (byte >= 0xC2 && byte <= 0xDF) {
    return {2, 0x80, 0xBF};
  }
  if (byte >= 0xE0 && byte <= 0xEF) {
    return {3, byte == 0xE0 ? 0xA0u : 0x80u, byte == 0xED ? 0x9Fu : 0xBFu};
  }
  if (byte >= 0xF0 && byte <= 0xF4) {
    return {4, byte == 0xF0 ? 0x90u : 0x80u, byte == 0xF4 ? 0x8Fu : 0xBFu};
  }
  return {0, 0, 0};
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
// cannot start a sequence or for a lead byte whose next byte is out of its
// range (see lead_of), else 2 or 3. When the input ends before such a
// well-formed start is complete, the sequence is incomplete instead.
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
    const Lead lead = lead_of(s[i]);
    if (lead.length == 1) {
      ++i;
      continue;
    }
    if (lead.length == 0) {
      return invalid_sequence(1, i);
    }
    if (i + 1 >= n) {
      return incomplete_sequence(i);
    }
    if (s[i + 1] < lead.low || s[i + 1] > lead.high) {
      return invalid_sequence(1, i);
    }
    for (std::size_t k = 2; k < lead.length; ++k) {
      if (i + k >= n) {
        return incomplete_sequence(i);
      }
      if (!is_continuation(s[i + k])) {
        return invalid_sequence(k, i);
      }
    }
    i += lead.length;
  }
  return std::nullopt;
}

std::optional<Utf8Character> utf8_character_at(std::string_view bytes, std::size_t i) {
  if (i >= bytes.size()) {
    return std::nullopt;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
  const Lead lead = lead_of(s[0]);
  if (lead.length == 0 || lead.length > bytes.size() - i) {
    return std::nullopt;
  }
  if (lead.length == 1) {
    return Utf8Character{s[0], 1};
  }
  if (s[1] < lead.low || s[1] > lead.high) {
    return std::nullopt;
  }
  // The lead byte's bits below its length marker, then six bits a byte.
  char32_t code_point = s[0] & (0x7Fu >> lead.length);
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (!is_continuation(s[k])) {
      return std::nullopt;
    }
    code_point = (code_point << 6) | (s[k] & 0x3Fu);
  }
  return Utf8Character{code_point, lead.length};
}

bool is_valid_utf8(std::string_view bytes) {
  return !first_utf8_error(bytes);
}

}  // namespace text
