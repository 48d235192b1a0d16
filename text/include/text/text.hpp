// Small pure text helpers shared by the URL parser, the crypto library and
// the program: UTF-8 checks, the Unicode White_Space and lower-case rules,
// strict decimal numbers, trailing "/" removal and escaping of untrusted text
// shown on a terminal, hexadecimal digits. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/secret.hpp"

namespace text {

// Nothing when `bytes` is well-formed UTF-8; otherwise the description of
// the first bad sequence: "invalid utf-8 sequence of <n> bytes from index
// <i>" or "incomplete utf-8 byte sequence from index <i>".
std::optional<std::string> first_utf8_error(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The character whose well-formed UTF-8 sequence starts at byte `i` of
// `bytes`: its code point and the sequence's length, 1 to 4 bytes. Nothing
// when none starts there: a byte that cannot start a sequence, a byte that
// cannot continue it (which rules out overlong forms, surrogates and code
// points above U+10FFFF), or the end of `bytes` (also when `i` is past it).
struct Utf8Character {
  char32_t code_point;
  std::size_t length;
};
std::optional<Utf8Character> utf8_character_at(std::string_view bytes, std::size_t i);

// True when the text is empty once characters with the Unicode White_Space
// property are removed from both ends.
bool is_blank(std::string_view utf8);

// True when the text holds a character with the Unicode White_Space property.
bool has_white_space(std::string_view utf8);

// The full Unicode lower-case mapping (one character may become several).
std::string to_lower(std::string_view utf8);

// How many single-byte edits (insertion, deletion, substitution, or swapping
// two neighbours) turn one text into the other.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The text without the "/" characters at its end.
std::string_view without_trailing_slashes(std::string_view text);

// A non-empty run of ASCII digits that fits 64 bits; nothing otherwise (no
// sign, no spaces, no other bases).
std::optional<std::uint64_t> read_digits(std::string_view text);

// An optional "+" or "-" and then digits, within the signed 64-bit range.
std::optional<std::int64_t> read_decimal(std::string_view text);

// The value of an ASCII hexadecimal digit ("0" to "9", "a" to "f", "A" to
// "F"), 0 to 15; nothing for any other character.
constexpr std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return std::nullopt;
}

// DEL (U+007F) or a C1 control (U+0080 to U+009F) at byte `i` of UTF-8
// text: its code point, which spans one byte for DEL and two for C1;
// nothing for anything else.
std::optional<unsigned char> del_or_c1_at(std::string_view utf8, std::size_t i);

// Makes text from a third party (the service, a note's author) harmless for a
// terminal: C0 control characters other than line feed and tab, a carriage
// return unless a line feed follows it, DEL, the C1 controls and the bytes
// 0x80 to 0x9F outside a valid UTF-8 sequence are written as visible escapes
// ("\x1b"). Everything else is kept byte for byte.
std::string escape_controls(std::string_view utf8);
// The same for a secret (a note's text, a deletion token): the escaped copy is
// secret too.
secret::Text escape_secret_controls(std::string_view utf8);

}  // namespace text
