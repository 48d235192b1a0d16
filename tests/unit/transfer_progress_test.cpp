#include "transfer_progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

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
    EXPECT_EQ(output::progress_line({c.direction, c.done, c.total}, c.rate), c.line);
  }
}

}  // namespace
