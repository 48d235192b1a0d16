/*
 * Checks the text helpers, largely through tables that pair an input with its expected result.
 * UTF-8 runs through much of it: the white space, escaping and decoding cases mix valid characters
 * with broken bytes, so they fix what each helper does with text that is not valid. The decoder
 * and the error finder are also run over the same inputs and must agree. Number reading is tested
 * at the edges of 64 bits. The tests share no state and can run in any order.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Blank means that no character other than white space occurs, so the empty text is blank. A byte
// that is not valid UTF-8 counts as something other than white space.
TEST(Text, BlankMeansOnlyUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {" \t\r\n", true},
      {"\u00a0\u2003\u3000\u0085\u2028", true},  // no-break, em and ideographic spaces, NEL, LS
      {" a ", false},
      {"\u200b", false},  // zero width space is not White_Space
      {"\xff", false},
  };
  for (const auto& [input, blank] : cases) {
    EXPECT_EQ(text::is_blank(input), blank) << input;
  }
}

// One white space character anywhere is enough. The empty text, which is blank, has none and gives
// false.
TEST(Text, WhiteSpaceAnywhere) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"password", false},
      {"pass word", true},
      {"tab\t", true},
      {"\u00a0nbsp", true},
      {"ideographic\u3000", true},
      {"zero\u200bwidth", false},  // zero width space is not White_Space
      {"\xff", false},
  };
  for (const auto& [input, white_space] : cases) {
    EXPECT_EQ(text::has_white_space(input), white_space) << input;
  }
}

TEST(Text, LowerCaseUsesFullMapping) {
  EXPECT_EQ(text::to_lower("MarkDown"), "markdown");
  EXPECT_EQ(text::to_lower("PLAINTEXT"), "plaintext");
  // U+0130 maps to two characters: i and U+0307.
  EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");
  // Only the case changes; the leading space is not trimmed.
  EXPECT_EQ(text::to_lower(" Markdown"), " markdown");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("h\u00e9\u26a0\U0001f600"));
  // In order: a continuation byte alone, a character cut short, an overlong slash, a surrogate,
  // and a value above U+10FFFF. None holds a zero byte, so a C string carries each of them whole.
  for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
}

TEST(Text, Utf8ErrorTexts) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Error positions count bytes, not characters: 20 letters, the two bytes of é and 20 more
  // letters put the next error at index 42.
  const std::string ascii20 = "abcdefghijklmnopqrst";
  // "Incomplete" is for a text that ends while its last character could still be completed.
  // Otherwise the length counts the bytes that made a valid start: E2 82 followed by A gives 2,
  // while E0 80 80 gives 1, as 80 may not follow E0. Some literals are split because a hex escape
  // would take a following A as one more digit.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text\n", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88", ""},      // é € 𐍈
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", ""},  // U+D7FF U+E000 U+10FFFF
      {std::string("a\0b", 3), ""},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC2", "incomplete utf-8 byte sequence from index 0"},
      {"\xC2"
       "A",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xE2"
       "A",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xE0\xA0", "incomplete utf-8 byte sequence from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xF0\x90\x80", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x90"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x90\x80"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {ascii20 + "\x80", "invalid utf-8 sequence of 1 bytes from index 20"},
      {ascii20 + "\xC3\xA9" + ascii20 + "\xE2\x82", "incomplete utf-8 byte sequence from index 42"},
      {"\xE2\x82\xAC\xE2\x82\xE2\x82\xAC", "invalid utf-8 sequence of 2 bytes from index 3"},
  };
  for (const auto& c : cases) {
    // A text without an error gives nothing, which is written as the empty string in the table.
    EXPECT_EQ(text::first_utf8_error(c.bytes).value_or(""), c.expected)
        << "bytes of length " << c.bytes.size();
    // Decoding character by character follows the same rule: it gets through
    // exactly the texts that have no error.
    std::size_t at = 0;
    // Stops at the end of the text or at the first bytes that do not decode. For `ab` followed by
    // C0 80 it stops at 2 of 4 bytes, so the two sides below are both false.
    while (const auto character = text::utf8_character_at(c.bytes, at)) {
      at += character->length;
    }
    EXPECT_EQ(at == c.bytes.size(), c.expected.empty()) << "bytes of length " << c.bytes.size();
  }
}

TEST(Text, Utf8CharacterAt) {
  struct Case {
    std::string bytes;
    std::size_t index;
    std::optional<text::Utf8Character> expected;
  };
  // The valid entries sit at the edges of each length, such as U+0080 and U+07FF for two bytes. An
  // index inside a character or at the end of the text gives nothing.
  const std::vector<Case> cases = {
      {"a", 0, text::Utf8Character{U'a', 1}},
      {std::string("\0", 1), 0, text::Utf8Character{0, 1}},
      {"\x7F", 0, text::Utf8Character{0x7F, 1}},
      {"x\xC2\x80", 1, text::Utf8Character{0x80, 2}},
      {"\xDF\xBF", 0, text::Utf8Character{0x7FF, 2}},
      {"\xE0\xA0\x80", 0, text::Utf8Character{0x800, 3}},
      {"\xE2\x82\xAC", 0, text::Utf8Character{0x20AC, 3}},
      {"\xED\x9F\xBF", 0, text::Utf8Character{0xD7FF, 3}},
      {"\xF0\x90\x80\x80", 0, text::Utf8Character{0x10000, 4}},
      {"\xF4\x8F\xBF\xBF", 0, text::Utf8Character{0x10FFFF, 4}},
      {"\xC3\xA9", 1, std::nullopt},          // a continuation byte
      {"\xC0\xAF", 0, std::nullopt},          // overlong
      {"\xE0\x9F\xBF", 0, std::nullopt},      // overlong
      {"\xED\xA0\x80", 0, std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", 0, std::nullopt},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, std::nullopt},
      {"\xE2\x82"
       "A",
       0, std::nullopt},
      {"\xE2\x82", 0, std::nullopt},  // cut short
      {"a", 1, std::nullopt},         // past the end
  };
  for (const Case& c : cases) {
    const auto character = text::utf8_character_at(c.bytes, c.index);
    EXPECT_EQ(character.has_value(), c.expected.has_value()) << c.bytes << " at " << c.index;
    // The fields are compared only when both sides have a character; a mismatch in presence was
    // already reported above.
    if (character && c.expected) {
      EXPECT_EQ(character->code_point, c.expected->code_point) << c.bytes << " at " << c.index;
      EXPECT_EQ(character->length, c.expected->length) << c.bytes << " at " << c.index;
    }
  }
}

TEST(Text, EscapesControlsButKeepsTextAndLineBreaks) {
  // A carriage return is kept only right before a line feed, so of two in front of one the first
  // is escaped. U+009B, stored as C2 9B, becomes a single escape, while the byte 9B inside the
  // valid U+201B is left alone. In C2 C2 85 the first byte starts nothing and stays, and the other
  // two form U+0085, which is escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"line\nnext\ttab", "line\nnext\ttab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"\r\x7f", "\\x0d\\x7f"},
      {"crlf\r\nend\r", "crlf\r\nend\\x0d"},
      {"\r\r\n", "\\x0d\r\n"},
      {"\u009b2J", "\\x9b2J"},
      // Bytes 0x80-0x9F outside a valid sequence; other invalid bytes stay.
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"\xe2\x80", "\xe2\\x80"},
      {"\xc2\xc2\x85", "\xc2\\x85"},
      {"\xff\xa0", "\xff\xa0"},
      {"\xe2\x80\x9b\xf0\x9f\x94\x92", "\xe2\x80\x9b\xf0\x9f\x94\x92"},  // U+201B, U+1F512
      {"caf\u00e9 \u26a0", "caf\u00e9 \u26a0"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::escape_controls(input), expected);
  }
}

}  // namespace

namespace {

TEST(Text, WithoutTrailingSlashes) {
  // Every slash at the end goes, even when nothing remains; slashes further in stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/", ""},
      {"///", ""},
      {"https://a.example", "https://a.example"},
      {"https://a.example/", "https://a.example"},
      {"https://a.example/notes//", "https://a.example/notes"},
      {"/a/b", "/a/b"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::without_trailing_slashes(input), expected) << input;
  }
}

// Digits only: no sign, no space, no other base, nothing beyond 64 bits.
TEST(Text, ReadDigits) {
  // The largest value that fits is 2^64 - 1; one more gives nothing instead of wrapping round to
  // 0. Leading zeros are allowed and do not change the base.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::read_digits(input), expected) << input;
  }
}

TEST(Text, ReadDecimal) {
  // At most one sign, and digits must follow it. The lowest value has no positive counterpart in
  // 64 bits, so it cannot be read as a positive number and then negated. A leading zero does not
  // mean octal: `010` is 10.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1f", std::nullopt},
      {"010", 10},
      {"1.0", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::read_decimal(input), expected) << input;
  }
}

TEST(Text, HexValueOfEveryByte) {
  constexpr std::string_view LOWER = "0123456789abcdef";
  constexpr std::string_view UPPER = "0123456789ABCDEF";
  for (int byte = 0; byte < 256; ++byte) {
    // Where char is signed, bytes from 128 up become negative here, so the helper is tried with
    // negative values too.
    const auto c = static_cast<char>(byte);
    std::optional<int> expected;
    // The position in the string is the expected value: `a` is at 10 in the first, `F` at 15 in
    // the second. Decimal digits are found in the first, and a byte in neither leaves the
    // expectation empty.
    if (const std::size_t at = LOWER.find(c); at != std::string_view::npos) {
      expected = static_cast<int>(at);
    } else if (const std::size_t upper_at = UPPER.find(c); upper_at != std::string_view::npos) {
      expected = static_cast<int>(upper_at);
    }
    EXPECT_EQ(text::hex_value(c), expected) << "byte " << byte;
  }
}

TEST(Text, DelOrC1At) {
  struct Case {
    std::string text;
    std::size_t index;
    std::optional<unsigned char> expected;
  };
  // DEL is one byte, while U+0080 to U+009F take two, C2 and a second byte equal to the code
  // point, which is the value returned. C2 A0 lies just past that range.
  const std::vector<Case> cases = {
      {"a\x7f", 1, 0x7f},
      {"\xc2\x80", 0, 0x80},
      {"\xc2\x9f", 0, 0x9f},
      {"\xc2\xa0", 0, std::nullopt},  // NO-BREAK SPACE
      {"\xc2", 0, std::nullopt},      // cut short
      {"\x1b", 0, std::nullopt},      // C0 controls are not asked for
      {"\xc3\xa9", 0, std::nullopt},
      {"a", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::del_or_c1_at(c.text, c.index), c.expected) << c.text;
  }
}

}  // namespace
