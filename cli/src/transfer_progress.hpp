// The progress of a long transfer, shown to a person at a terminal.
//
// When standard error is a terminal and the body of a request or of a reply
// has been on its way for more than a second, one line on standard error
// says how far it has come and rewrites itself as it goes on: a carriage
// return, the text, then "erase to the end of the line" (ESC [ K). The text
// is shortened to the terminal's width, asked for at each draw, so that it
// never wraps: a wrapped line would leave its first part behind at every
// redraw. When the exchange ends (its reply is in, it failed, or a redirect
// follows) the line is erased the same way, so whatever the program writes
// next starts on a clean line. In a pipe or a file nothing at all is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/progress.hpp"

namespace output {

// The text of the progress line:
//
//   Receiving 12.3 MB of 40.0 MB (1.0 MB/s)
//   Sending 850 kB (312.5 kB/s)                  (total unknown)
//
// the direction ("Sending" for the request body, "Receiving" for the reply
// body), the bytes done, " of " and the total when it is known, and in
// parentheses the rate. Sizes are decimal: below 1000 bytes a whole number
// of bytes ("999 B"), else with one decimal in kB, MB or GB (1 kB = 1000 B),
// rounded half up to the tenth, in the first of these units in which the
// rounded number is below 1000 ("1.0 MB", never "1000.0 kB"), and in GB
// beyond.
//
// With the terminal's width in `columns`, the line takes at most
// columns - 1 of them (a terminal may move to the next line once its last
// column is written): the rate goes first, then the total, then the
// direction, and what still does not fit is cut at the end. Without a width
// the line is whole. The text is ASCII, one column per byte.
std::string progress_line(const client::TransferProgress& now, std::uint64_t bytes_per_second,
                          std::optional<std::size_t> columns);

// The listener that shows the progress line on standard error when it is a
// terminal, or nothing (no listener) when it is not.
std::unique_ptr<client::ProgressListener> transfer_progress();

}  // namespace output
