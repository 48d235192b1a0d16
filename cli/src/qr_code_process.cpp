/*
 * Runs the QR drawing in a child process and brings its outcome back to the parent. The text goes
 * in through one pipe and a failure's reason returns through another, while the drawing goes
 * straight to the given descriptor.
 */
#include "qr_code_process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "output.hpp"
#include "process.hpp"
#include "qr_code.hpp"
#include "support/secret.hpp"

namespace qr_code {

Status draw_in_own_process(std::string_view text, int fd) {
  Result<process::Pipe> input = process::make_pipe();
  if (!input) {
    return std::move(input).error();
  }
  Result<process::Pipe> errors = process::make_pipe();
  if (!errors) {
    return std::move(errors).error();
  }
  Result<pid_t> started = process::start_self(
      {std::string(DRAWER_ARGUMENT)}, {input.value().read.get(), fd, errors.value().write.get()});
  // While the parent held the errors pipe's write end, reading the reason below would never reach
  // its end.
  input.value().read.close();
  errors.value().write.close();
  if (!started) {
    return std::move(started).error();
  }
  Status written = output::write_all(input.value().write.get(), text);
  // Ends the child's input, which a text below its read limit would otherwise leave waiting.
  input.value().write.close();
  std::string reason;
  process::read_up_to(errors.value().read.get(), reason, 1024);
  Result<int> ended = process::wait_for(started.value());
  if (!ended) {
    return std::move(ended).error();
  }
  // The child's reason outranks a failed write, returned only after exit status 0.
  if (ended.value() != 0) {
    return ErrorChain(reason.empty() ? "the drawing process failed" : reason);
  }
  return written;
}

int run_drawer() {
  secret::Text text;
  // One byte over the limit, so a longer text arrives as 2954 bytes and is refused, not cut to
  // 2953 and drawn.
  process::read_up_to(STDIN_FILENO, text, LARGEST_TEXT + 1);
  // As wide as the terminal's window is now: a terminal that does not say
  // may be too narrow as well.
  const std::optional<std::size_t> columns = output::terminal_columns(STDOUT_FILENO);
  if (!columns) {
    (void)output::write_all(STDERR_FILENO, "the terminal does not report its width");
    return 1;
  }
  Result<secret::Text> drawing = draw_qr_code(text, *columns);
  if (!drawing) {
    (void)output::write_all(STDERR_FILENO, drawing.error().message());
    return 1;
  }
  return output::write_all(STDOUT_FILENO, drawing.value()) ? 0 : 1;
}

}  // namespace qr_code
