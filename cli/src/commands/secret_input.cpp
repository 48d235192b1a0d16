#include "commands/secret_input.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "output.hpp"
#include "support/platform.hpp"

namespace commands {

namespace {

constexpr std::string_view PASSWORD_PROMPT = "Password: ";

// Reads `fd` up to its first line break or its end into `line`, without the
// line break ("\n" or "\r\n"). One byte at a time, so that nothing after the
// line is taken from a stream that others may read. False when the input
// ended before its first byte.
Result<bool> read_line(int fd, secret::Text& line) {
  bool any = false;
  for (;;) {
    char byte = 0;
    const ssize_t count = ::read(fd, &byte, 1);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrorChain(os_error_text(errno));
    }
    if (count == 0) {
      break;
    }
    any = true;
    if (byte == '\n') {
      break;
    }
    line += byte;
  }
  if (!line.empty() && line.view().back() == '\r') {
    line.resize(line.size() - 1);
  }
  return any;
}

// The terminal's settings while echo is off, restored by a signal that ends
// the process meanwhile: a shell must not be left without echo.
int echo_off_fd = -1;
struct termios echo_on_settings {};

void restore_echo_and_reraise(int signal_number) {
  if (echo_off_fd >= 0) {
    ::tcsetattr(echo_off_fd, TCSAFLUSH, &echo_on_settings);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal to ask on, -1 when there is none. Without standard input used,
// only when it is a terminal: the controlling terminal, else standard input
// itself. After standard input was used: the controlling terminal.
int open_terminal(bool standard_input_used) {
  if (!standard_input_used && ::isatty(STDIN_FILENO) != 1) {
    return -1;
  }
  const int fd = ::open(platform::controlling_terminal(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    return fd;
  }
  return standard_input_used ? -1 : ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

Result<std::optional<secret::Text>> password_option(const std::optional<secret::Text>& password,
                                                    const std::optional<std::string>& file) {
  if (password || !file) {
    return password;
  }
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to read password file: " + *file);
  }
  secret::Text line;
  Result<bool> read = read_line(fd, line);
  ::close(fd);
  if (!read) {
    return std::move(read).error().context("Failed to read password file: " + *file);
  }
  return std::optional<secret::Text>(std::move(line));
}

Result<secret::Text> read_standard_input_line() {
  secret::Text line;
  if (Result<bool> read = read_line(STDIN_FILENO, line); !read) {
    return std::move(read).error().context("Failed to read from stdin");
  }
  return line;
}

Result<std::optional<secret::Text>> ask_for_password(bool standard_input_used) {
  const int fd = open_terminal(standard_input_used);
  if (fd < 0) {
    return std::optional<secret::Text>();
  }
  struct termios settings {};
  const bool has_settings = ::tcgetattr(fd, &settings) == 0;
  struct sigaction previous[std::size(ENDING_SIGNALS)] = {};
  if (has_settings) {
    echo_on_settings = settings;
    echo_off_fd = fd;
    struct sigaction restore {};
    restore.sa_handler = restore_echo_and_reraise;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      ::sigaction(ENDING_SIGNALS[i], &restore, &previous[i]);
    }
    struct termios quiet = settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }

  secret::Text password;
  Status written = output::write_all(fd, PASSWORD_PROMPT);
  Result<bool> read = written ? read_line(fd, password) : Result<bool>(false);

  if (has_settings) {
    ::tcsetattr(fd, TCSAFLUSH, &settings);
    echo_off_fd = -1;
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      ::sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
    }
  }
  ::close(fd);
  if (!written) {
    return std::move(written).error().context("Failed to ask for the password");
  }
  if (!read) {
    return std::move(read).error().context("Failed to read the password");
  }
  if (!read.value()) {
    return std::optional<secret::Text>();
  }
  return std::optional<secret::Text>(std::move(password));
}

}  // namespace commands
