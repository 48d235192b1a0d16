#include "transfer_progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace {

using client::Direction;

struct LineCase {
  Direction direction;
  std::uint64_t done;
  std::optional<std::uint64_t> total;
  std::uint64_t rate;
  std::string line;
};

TEST(TransferProgress, LineShowsDirectionBytesTotalAndRate) {
  const LineCase cases[] = {
      {Direction::Receiving, 12'345'678, 40'000'000, 1'000'000,
       "Receiving 12.3 MB of 40.0 MB (1.0 MB/s)"},
      {Direction::Sending, 512, 2'048, 256, "Sending 512 B of 2.0 kB (256 B/s)"},
      // A reply without a Content-Length: no total.
      {Direction::Receiving, 850'000, std::nullopt, 312'500, "Receiving 850.0 kB (312.5 kB/s)"},
      {Direction::Receiving, 0, 0, 0, "Receiving 0 B of 0 B (0 B/s)"},
      // Whole bytes below 1000, then one decimal, rounded half up.
      {Direction::Sending, 999, std::nullopt, 1'000, "Sending 999 B (1.0 kB/s)"},
      {Direction::Sending, 1'049, std::nullopt, 1'050, "Sending 1.0 kB (1.1 kB/s)"},
      // The unit is chosen after rounding: never "1000.0 kB".
      {Direction::Sending, 999'949, std::nullopt, 999'950, "Sending 999.9 kB (1.0 MB/s)"},
      {Direction::Receiving, 999'999'999, 1'500'000'000, 40'000'000,
       "Receiving 1.0 GB of 1.5 GB (40.0 MB/s)"},
      // GB is the largest unit.
      {Direction::Receiving, 2'000'000'000'000, std::nullopt, 0, "Receiving 2000.0 GB (0 B/s)"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(output::progress_line({c.direction, c.done, c.total}, c.rate, std::nullopt), c.line);
  }
}

// On a terminal of `columns` columns the line takes at most columns - 1:
// the rate goes first, then the total, then the direction; then it is cut.
TEST(TransferProgress, LineFitsTheTerminalsWidth) {
  const client::TransferProgress receiving{Direction::Receiving, 12'345'678, 40'000'000};
  const client::TransferProgress sending{Direction::Sending, 850'000, std::nullopt};
  const std::tuple<client::TransferProgress, std::size_t, std::string> cases[] = {
      // "Receiving 12.3 MB of 40.0 MB (1.0 MB/s)" is 39 columns.
      {receiving, 200, "Receiving 12.3 MB of 40.0 MB (1.0 MB/s)"},
      {receiving, 40, "Receiving 12.3 MB of 40.0 MB (1.0 MB/s)"},
      {receiving, 39, "Receiving 12.3 MB of 40.0 MB"},
      {receiving, 29, "Receiving 12.3 MB of 40.0 MB"},
      {receiving, 28, "Receiving 12.3 MB"},
      {receiving, 18, "Receiving 12.3 MB"},
      {receiving, 17, "12.3 MB"},
      {receiving, 8, "12.3 MB"},
      {receiving, 5, "12.3"},
      {receiving, 1, ""},
      {receiving, 0, ""},
      // Without a total, the rate goes and then the direction.
      {sending, 32, "Sending 850.0 kB (1.0 MB/s)"},
      {sending, 27, "Sending 850.0 kB"},
      {sending, 16, "850.0 kB"},
  };
  for (const auto& [now, columns, line] : cases) {
    EXPECT_EQ(output::progress_line(now, 1'000'000, columns), line) << columns;
  }
}

}  // namespace
