/*
 * Writes whole buffers to file descriptors and answers questions about terminals. write_stdout and
 * write_stderr go through write_normal_output to write_all, whose plain error becomes a fatal one
 * naming the stream. shown_on decides by the descriptor it is given, so that has to be the one the
 * text is then written to.
 */
#include "output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "text/text.hpp"

namespace output {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrorChain(os_error_text(errno));
    }
    // Zero leaves `bytes` as it was, so going on could loop forever.
    if (written == 0) {
      return ErrorChain("failed to write whole buffer");
    }
    // After a partial write, 4 of 10 bytes say, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

namespace {

Status write_normal_output(int fd, std::string_view stream_name, std::string_view bytes) {
  Status written = write_all(fd, bytes);
  if (!written) {
    return ErrorChain::fatal("failed writing to " + std::string(stream_name) + ": " +
                             written.error().message());
  }
  return {};
}

}  // namespace

Status write_stdout(std::string_view bytes) {
  return write_normal_output(STDOUT_FILENO, "stdout", bytes);
}

Status write_stderr(std::string_view bytes) {
  return write_normal_output(STDERR_FILENO, "stderr", bytes);
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

std::optional<std::size_t> terminal_columns(int fd) {
  struct winsize size {};
  // A terminal that reports 0 columns counts as one of unknown width.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return size.ws_col;
}

std::string shown_on(int fd, std::string_view service_text) {
  return is_terminal(fd) ? text::escape_controls(service_text) : std::string(service_text);
}

}  // namespace output
