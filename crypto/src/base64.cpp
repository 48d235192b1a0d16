// Base64 with the standard alphabet and "=" padding; strict decoding.
//
// Both directions are table driven. Encoding looks up two symbols at a time from
// a table of all 4096 12-bit values. Decoding maps each character through four
// 256-entry tables that already place its six bits where they belong in the
// 24-bit group and mark characters outside the alphabet with a bit above those
// 24; an OR of all groups tells at the end whether any character was refused, and
// only then is the input scanned again for the first refused character.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "crypto/crypto.hpp"

namespace crypto {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char PAD = '=';

// Symbol pairs: entry v holds the symbols of (v >> 6) and (v & 63).
constexpr auto PAIRS = [] {
  std::array<char, 2 * 4096> table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    table[2 * v] = ALPHABET[v >> 6];
    table[2 * v + 1] = ALPHABET[v & 63];
  }
  return table;
}();

constexpr std::uint8_t NOT_A_SYMBOL = 0xFF;

constexpr auto VALUES = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(NOT_A_SYMBOL);
  for (std::size_t v = 0; v < 64; ++v) {
    table[static_cast<unsigned char>(ALPHABET[v])] = static_cast<std::uint8_t>(v);
  }
  return table;
}();

constexpr std::uint32_t REFUSED = std::uint32_t{1} << 24;

// Entry c of table k holds the value of symbol c shifted into place as the k-th
// symbol of a group of four, or REFUSED.
constexpr auto make_shifted(unsigned shift) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    table[c] = VALUES[c] == NOT_A_SYMBOL ? REFUSED : std::uint32_t{VALUES[c]} << shift;
  }
  return table;
}
constexpr auto SHIFTED0 = make_shifted(18);
constexpr auto SHIFTED1 = make_shifted(12);
constexpr auto SHIFTED2 = make_shifted(6);
constexpr auto SHIFTED3 = make_shifted(0);

std::uint64_t load_big_endian64(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    word = __builtin_bswap64(word);
  }
  return word;
}

void put_pair(char* out, std::uint32_t twelve_bits) {
  std::memcpy(out, &PAIRS[2 * twelve_bits], 2);
}

ErrorChain invalid_symbol(unsigned char byte, std::size_t offset) {
  return ErrorChain("Invalid symbol " + std::to_string(byte) + ", offset " +
                    std::to_string(offset) + ".");
}

}  // namespace

void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) {
  const std::uint8_t* in = bytes.data();
  const std::size_t n = bytes.size();
  char* o = out.data();
  std::size_t i = 0;
  // Six bytes (two groups) per step, read as one eight-byte word.
  for (; n - i >= 8; i += 6, o += 8) {
    const std::uint64_t word = load_big_endian64(in + i);
    put_pair(o, static_cast<std::uint32_t>(word >> 52) & 0xFFF);
    put_pair(o + 2, static_cast<std::uint32_t>(word >> 40) & 0xFFF);
    put_pair(o + 4, static_cast<std::uint32_t>(word >> 28) & 0xFFF);
    put_pair(o + 6, static_cast<std::uint32_t>(word >> 16) & 0xFFF);
  }
  for (; n - i >= 3; i += 3, o += 4) {
    const std::uint32_t group =
        std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    put_pair(o, group >> 12);
    put_pair(o + 2, group & 0xFFF);
  }
  if (n - i == 1) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16;
    o[0] = ALPHABET[group >> 18];
    o[1] = ALPHABET[(group >> 12) & 63];
    o[2] = PAD;
    o[3] = PAD;
  } else if (n - i == 2) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8;
    o[0] = ALPHABET[group >> 18];
    o[1] = ALPHABET[(group >> 12) & 63];
    o[2] = ALPHABET[(group >> 6) & 63];
    o[3] = PAD;
  }
}

void base64_encode_range(std::span<const std::uint8_t> bytes, std::size_t offset,
                         std::span<char> out) {
  // Whole groups are encoded straight into `out`; a group cut by either end
  // of the range is encoded aside and the characters in range copied.
  const auto partial = [&](std::size_t group, std::size_t first, std::size_t count, char* to) {
    const std::size_t start = group * 3;
    char symbols[4];
    base64_encode_into(bytes.subspan(start, std::min<std::size_t>(3, bytes.size() - start)),
                       symbols);
    std::memcpy(to, symbols + first, count);
  };
  char* to = out.data();
  std::size_t left = out.size();
  if (offset % 4 != 0 && left > 0) {
    const std::size_t count = std::min(left, 4 - offset % 4);
    partial(offset / 4, offset % 4, count, to);
    offset += count;
    to += count;
    left -= count;
  }
  const std::size_t whole = left / 4;
  if (whole > 0) {
    const std::size_t start = offset / 4 * 3;
    const std::size_t length = std::min(whole * 3, bytes.size() - start);
    base64_encode_into(bytes.subspan(start, length), std::span(to, whole * 4));
    offset += whole * 4;
    to += whole * 4;
    left -= whole * 4;
  }
  if (left > 0) {
    partial(offset / 4, 0, left, to);
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text(base64_encoded_length(bytes.size()), '\0');
  base64_encode_into(bytes, text);
  return text;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The checks run in this order, and the first failing one is reported:
// 1. An input of 4k + 1 characters whose last character is neither a symbol nor
//    "=" is refused at that character.
// 2. Every group of four before the last group must hold symbols only ("=" is
//    refused there); the first other character is reported.
// 3. In the last group (the last four characters, or the 1 to 3 left over), "="
//    may appear only from its third position on and only followed by more "=";
//    a symbol after "=" is reported at the first "=".
// 4. A last group of a single symbol is refused for its length.
// 5. Symbols and "=" of the last group must add up to four.
// 6. The bits of the last symbol that do not reach the output must be zero.
Result<std::size_t> base64_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (out.size() < base64_decoded_capacity(n)) {
    // A caller's mistake, refused rather than written past the buffer.
    return ErrorChain("Base64 output buffer too small");
  }
  if (n == 0) {
    return std::size_t{0};
  }
  const std::size_t remainder = n % 4;
  if (remainder == 1 && s[n - 1] != PAD && VALUES[s[n - 1]] == NOT_A_SYMBOL) {
    return invalid_symbol(s[n - 1], n - 1);
  }
  const std::size_t body = remainder == 0 ? n - 4 : n - remainder;

  // The groups before the last are decoded a chunk at a time, and a chunk's
  // bytes are written only once it is known to hold no refused character:
  // its input is then still there to find that character in. A chunk whose
  // output would overlap its own input (decoding in place, near the start)
  // is decoded into a scratch buffer first; any other straight into `out`.
  std::uint8_t* o = out.data();
  constexpr std::size_t CHUNK = 4096;  // characters, a multiple of 4
  std::uint8_t scratch[CHUNK / 4 * 3];
  for (std::size_t chunk = 0; chunk < body; chunk += CHUNK) {
    const std::size_t end = std::min(body, chunk + CHUNK);
    const std::size_t length = (end - chunk) / 4 * 3;
    const auto first_out = reinterpret_cast<std::uintptr_t>(o);
    const auto first_in = reinterpret_cast<std::uintptr_t>(s + chunk);
    const bool overlaps = first_out < first_in + (end - chunk) && first_in < first_out + length;
    std::uint8_t* d = overlaps ? scratch : o;
    std::uint32_t refused = 0;
    for (std::size_t i = chunk; i < end; i += 4, d += 3) {
      const std::uint32_t group =
          SHIFTED0[s[i]] | SHIFTED1[s[i + 1]] | SHIFTED2[s[i + 2]] | SHIFTED3[s[i + 3]];
      refused |= group;
      d[0] = static_cast<std::uint8_t>(group >> 16);
      d[1] = static_cast<std::uint8_t>(group >> 8);
      d[2] = static_cast<std::uint8_t>(group);
    }
    if ((refused & REFUSED) != 0) {
      for (std::size_t i = chunk; i < end; ++i) {
        if (VALUES[s[i]] == NOT_A_SYMBOL) {
          return invalid_symbol(s[i], i);
        }
      }
    }
    if (overlaps) {
      std::memcpy(o, scratch, length);
    }
    o += length;
  }

  std::uint8_t values[4] = {};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    const unsigned char c = s[body + k];
    if (c == PAD) {
      if (k < 2) {
        return invalid_symbol(c, body + k);
      }
      if (pads == 0) {
        first_pad = k;
      }
      ++pads;
      continue;
    }
    if (pads > 0) {
      return invalid_symbol(PAD, body + first_pad);
    }
    if (VALUES[c] == NOT_A_SYMBOL) {
      return invalid_symbol(c, body + k);
    }
    values[symbols++] = VALUES[c];
    last_symbol = c;
  }
  if (symbols < 2) {
    return ErrorChain("Invalid input length: " + std::to_string(body + symbols));
  }
  if ((symbols + pads) % 4 != 0) {
    return ErrorChain("Invalid padding");
  }
  const std::uint32_t group = std::uint32_t{values[0]} << 18 | std::uint32_t{values[1]} << 12 |
                              std::uint32_t{values[2]} << 6 | values[3];
  const std::size_t tail_bytes = symbols - 1;  // 2 symbols give 1 byte, 3 give 2, 4 give 3
  const std::uint32_t unused_bits = (std::uint32_t{1} << (8 * (3 - tail_bytes))) - 1;
  if ((group & unused_bits) != 0) {
    return ErrorChain("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                      std::to_string(body + symbols - 1) + ".");
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    o[k] = static_cast<std::uint8_t>(group >> (16 - 8 * k));
  }
  return body / 4 * 3 + tail_bytes;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> bytes(base64_decoded_capacity(text.size()));
  auto decoded = base64_decode_into(text, bytes);
  if (!decoded) {
    return std::move(decoded).error();
  }
  bytes.resize(decoded.value());
  return bytes;
}

}  // namespace crypto
