#include "transfer_progress.hpp"

#include <unistd.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "output.hpp"

namespace output {

namespace {

constexpr std::string_view ERASE_TO_END = "\x1b[K";

// A body's progress is shown once it has been on its way this long.
constexpr std::chrono::milliseconds SHOW_AFTER{1000};

// libcurl reports every few kilobytes while bytes flow; the line is redrawn
// at most this often.
constexpr std::chrono::milliseconds REDRAW_EVERY{250};

// A size by the rules of progress_line.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) {
    return std::to_string(bytes) + " B";
  }
  constexpr std::string_view UNITS[] = {"kB", "MB", "GB"};
  std::uint64_t unit = 1000;
  for (std::size_t i = 0;; ++i, unit *= 1000) {
    const std::uint64_t tenth = unit / 10;
    const std::uint64_t tenths = bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
    if (tenths < 10000 || i + 1 == std::size(UNITS)) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " +
             std::string(UNITS[i]);
    }
  }
}

// Draws the line on standard error (a terminal). The clock is steady, so
// that a change of the wall clock cannot hide or show the line.
class TerminalProgress final : public client::ProgressListener {
 public:
  void progress(const client::TransferProgress& now) override {
    const Clock::time_point time = Clock::now();
    if (!body_ || body_->direction != now.direction) {
      // A new body: the request's, or the reply's after it.
      erase();
      body_ = Body{now.direction, time};
      return;
    }
    const Clock::duration elapsed = time - body_->start;
    if (elapsed < SHOW_AFTER || (shown_ && time - drawn_ < REDRAW_EVERY)) {
      return;
    }
    // The average rate since the body's first report.
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(now.done) / seconds);
    std::string line = progress_line(now, rate, terminal_columns(STDERR_FILENO));
    if (shown_ && line == drawn_line_) {
      return;
    }
    write("\r" + line + std::string(ERASE_TO_END));
    shown_ = true;
    drawn_ = time;
    drawn_line_ = std::move(line);
  }

  void ended() override {
    erase();
    body_.reset();
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Body {
    client::Direction direction;
    Clock::time_point start;  // its first report
  };

  void erase() {
    if (shown_) {
      write("\r" + std::string(ERASE_TO_END));
      shown_ = false;
    }
  }

  // The line is a courtesy: when standard error cannot be written, it is
  // given up without a word, and the transfer goes on.
  void write(const std::string& bytes) {
    if (!broken_ && !write_all(STDERR_FILENO, bytes)) {
      broken_ = true;
    }
  }

  std::optional<Body> body_;
  bool shown_ = false;
  Clock::time_point drawn_;
  std::string drawn_line_;
  bool broken_ = false;
};

}  // namespace

std::string progress_line(const client::TransferProgress& now, std::uint64_t bytes_per_second,
                          std::optional<std::size_t> columns) {
  const std::string direction =
      now.direction == client::Direction::Sending ? "Sending " : "Receiving ";
  const std::string done = size_text(now.done);
  const std::string total = now.total ? " of " + size_text(*now.total) : std::string();
  const std::string rate = " (" + size_text(bytes_per_second) + "/s)";
  // From the whole line to the shortest form.
  const std::string forms[] = {direction + done + total + rate, direction + done + total,
                               direction + done, done};
  if (!columns) {
    return forms[0];
  }
  const std::size_t fits = *columns > 0 ? *columns - 1 : 0;
  for (const std::string& form : forms) {
    if (form.size() <= fits) {
      return form;
    }
  }
  return forms[std::size(forms) - 1].substr(0, fits);
}

std::unique_ptr<client::ProgressListener> transfer_progress() {
  if (!is_terminal(STDERR_FILENO)) {
    return nullptr;
  }
  return std::make_unique<TerminalProgress>();
}

}  // namespace output
