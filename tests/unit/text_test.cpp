#include "text/text.hpp"

#include <gtest/gtest.h>

namespace {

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

TEST(Text, LowerCaseUsesFullMapping) {
  EXPECT_EQ(text::to_lower("MarkDown"), "markdown");
  EXPECT_EQ(text::to_lower("PLAINTEXT"), "plaintext");
  // U+0130 maps to two characters: i and U+0307.
  EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(text::to_lower(" Markdown"), " markdown");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("h\u00e9\u26a0\U0001f600"));
  for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
}

TEST(Text, EscapesControlsButKeepsTextAndLineBreaks) {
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
