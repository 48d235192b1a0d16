#include "qr_code.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view UPPER_HALF_BLOCK = "\u2580";
constexpr std::string_view LINE_END = "\x1b[0m\n";
// Columns enough for any drawing.
constexpr std::size_t WIDE = 1000;

// A drawing read back into rows of modules (true: dark), two rows a line.
// Any byte that is not a half block, one of the four colour pairs, or the
// line's end fails the test; so does a colour pair that repeats the one in
// force, and a cell before the line's first colour pair.
std::vector<std::vector<bool>> modules_of(std::string_view drawing) {
  std::vector<std::vector<bool>> rows;
  while (!drawing.empty()) {
    const std::size_t end = drawing.find(LINE_END);
    EXPECT_NE(end, std::string_view::npos) << "a line without the reset and line break";
    if (end == std::string_view::npos) {
      return rows;
    }
    std::string_view line = drawing.substr(0, end);
    drawing.remove_prefix(end + LINE_END.size());
    std::vector<bool> upper;
    std::vector<bool> lower;
    std::string_view colours;
    while (!line.empty()) {
      if (line.starts_with(UPPER_HALF_BLOCK)) {
        EXPECT_FALSE(colours.empty()) << "a cell before any colour";
        upper.push_back(colours.starts_with("\x1b[30;"));
        lower.push_back(colours.ends_with(";40m"));
        line.remove_prefix(UPPER_HALF_BLOCK.size());
        continue;
      }
      const std::string_view next = line.substr(0, line.find('m') + 1);
      const bool known = next == "\x1b[30;40m" || next == "\x1b[30;107m" || next == "\x1b[97;40m" ||
                         next == "\x1b[97;107m";
      EXPECT_TRUE(known) << "unexpected bytes: " << std::string(line);
      if (!known) {
        return rows;
      }
      EXPECT_NE(next, colours) << "a colour pair repeated within a line";
      colours = next;
      line.remove_prefix(next.size());
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

TEST(QrCode, CodeInsideAQuietZoneInTwoColours) {
  const Result<secret::Text> drawing = qr_code::draw_qr_code("https://q.example/view/abc#pw", WIDE);
  ASSERT_TRUE(drawing.ok()) << drawing.error().message();
  const std::vector<std::vector<bool>> rows = modules_of(drawing.value());
  ASSERT_GE(rows.size(), 2u);
  // The code is square and odd: the last line's lower half lies below it.
  const std::size_t size = rows.front().size();
  EXPECT_EQ(size % 2, 1u);
  EXPECT_EQ(rows.size(), size + 1);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    ASSERT_EQ(rows[y].size(), size) << "row " << y;
    for (std::size_t x = 0; x < size; ++x) {
      const bool quiet = y < 4 || y >= size - 4 || x < 4 || x >= size - 4;
      if (quiet) {
        EXPECT_FALSE(rows[y][x]) << "dark module in the quiet zone at " << x << "," << y;
      }
    }
  }
  // The code itself starts at the corner of its finder pattern, which is dark.
  EXPECT_TRUE(rows[4][4]);
}

TEST(QrCode, TheLongestTextFitsAndALongerOneFails) {
  EXPECT_TRUE(qr_code::draw_qr_code(std::string(qr_code::LARGEST_TEXT, 'a'), WIDE).ok());
  for (const std::size_t size : {qr_code::LARGEST_TEXT + 1, std::size_t{3000}}) {
    const Result<secret::Text> drawing = qr_code::draw_qr_code(std::string(size, 'a'), WIDE);
    ASSERT_FALSE(drawing.ok()) << size;
    EXPECT_EQ(drawing.error().message(), "too long for a QR code, which holds at most 2953 bytes");
  }
}

TEST(QrCode, DrawnOnlyWhereItsWidthFits) {
  // The drawing's width is the code's with its quiet zone: it fits in as many
  // columns and no fewer.
  constexpr std::string_view TEXT = "https://q.example/view/abc#pw";
  const Result<secret::Text> wide = qr_code::draw_qr_code(TEXT, WIDE);
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  const std::size_t size = modules_of(wide.value()).front().size();
  const Result<secret::Text> exact = qr_code::draw_qr_code(TEXT, size);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact.value().view(), wide.value().view());
  const Result<secret::Text> narrow = qr_code::draw_qr_code(TEXT, size - 1);
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().message(), "the terminal is too narrow: " + std::to_string(size) +
                                          " columns needed, " + std::to_string(size - 1) +
                                          " available");
}

}  // namespace
