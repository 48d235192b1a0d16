#include "commands/secret_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "output.hpp"
#include "support/platform.hpp"

namespace commands {

namespace {

constexpr std::string_view PASSWORD_PROMPT = "Password: ";
constexpr std::string_view REFERENCE_PROMPT = "Note ID or URL: ";

// How much one read of a file asks for.
constexpr std::size_t READ_BLOCK = 4096;

// How a line read ended.
enum class LineRead {
  line,      // a line, possibly empty, was read
  no_input,  // the input ended before its first byte
  too_long,  // no line break within MAX_SECRET_LINE bytes
};

// Reads `fd` up to its first line break or its end into `line`, without the
// line break ("\n" or "\r\n"), at most `block` bytes per read, straight into
// the secret's own storage.
Result<LineRead> read_line(int fd, secret::Text& line, std::size_t block) {
  bool any = false;
  for (;;) {
    const std::size_t used = line.size();
    line.resize(used + block);
    const ssize_t count = ::read(fd, line.data() + used, block);
    const int error = errno;
    line.resize(used + static_cast<std::size_t>(count < 0 ? 0 : count));
    if (count < 0) {
      if (error == EINTR) {
        continue;
      }
      return ErrorChain(os_error_text(error));
    }
    if (count == 0) {
      break;
    }
    any = true;
    if (const std::size_t end = line.view().find('\n', used); end != std::string_view::npos) {
      line.resize(end);
      break;
    }
    if (line.size() > MAX_SECRET_LINE) {
      return LineRead::too_long;
    }
  }
  if (!line.empty() && line.view().back() == '\r') {
    line.resize(line.size() - 1);
  }
  if (line.size() > MAX_SECRET_LINE) {
    return LineRead::too_long;
  }
  return any ? LineRead::line : LineRead::no_input;
}

ErrorChain line_too_long() {
  return ErrorChain("the first line is longer than " + std::to_string(MAX_SECRET_LINE) + " bytes");
}

// Whether `fd` reads from the same pipe, socket or terminal as standard
// input: what is read from it is then gone for standard input too. (A
// regular file opened again has an offset of its own.)
bool shares_standard_input(int fd) {
  struct stat file {};
  struct stat input {};
  return ::fstat(fd, &file) == 0 && ::fstat(STDIN_FILENO, &input) == 0 && !S_ISREG(file.st_mode) &&
         file.st_dev == input.st_dev && file.st_ino == input.st_ino;
}

// --- asking on the terminal -------------------------------------------------

// The signals that a prompt with echo off catches, so that the terminal is
// restored before they take effect. Ctrl-Z (SIGTSTP) stops the process and
// asks again once it continues; the others end it. SIGTTIN and SIGTTOU keep
// their default action: they stop a process in the background only when it
// touches the terminal, which the prompt does while echo is still on. A
// signal that the process ignores is left alone; one that it handles (to
// remove a file it created before it ends, say) reaches that handler once
// the terminal is restored.
constexpr int PROMPT_SIGNALS[] = {SIGALRM, SIGHUP,  SIGINT,  SIGQUIT,
                                  SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP};

// The handler writes the signal's number into this pipe: any thread of the
// process may receive it, and the thread that reads the terminal waits on the
// pipe as well.
int signal_pipe[2] = {-1, -1};

void note_signal(int signal_number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

Status open_signal_pipe() {
  if (signal_pipe[0] >= 0) {
    return {};
  }
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) {
    return ErrorChain(os_error_text(errno));
  }
  for (const int end : ends) {
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  }
  signal_pipe[0] = ends[0];
  signal_pipe[1] = ends[1];
  return {};
}

// The prompt's handlers, in place for the lifetime of the object.
class CaughtSignals {
 public:
  CaughtSignals() {
    struct sigaction caught {};
    caught.sa_handler = note_signal;
    caught.sa_flags = SA_RESTART;
    sigemptyset(&caught.sa_mask);
    for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
      installed_[i] = ::sigaction(PROMPT_SIGNALS[i], nullptr, &previous_[i]) == 0 &&
                      previous_[i].sa_handler != SIG_IGN &&
                      ::sigaction(PROMPT_SIGNALS[i], &caught, nullptr) == 0;
    }
  }
  ~CaughtSignals() {
    for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
      if (installed_[i]) {
        ::sigaction(PROMPT_SIGNALS[i], &previous_[i], nullptr);
      }
    }
  }
  CaughtSignals(const CaughtSignals&) = delete;
  CaughtSignals& operator=(const CaughtSignals&) = delete;

 private:
  struct sigaction previous_[std::size(PROMPT_SIGNALS)] = {};
  bool installed_[std::size(PROMPT_SIGNALS)] = {};
};

// The signals caught meanwhile take their action from before the prompt, now
// that the terminal is as it was: an ending one ends the process here, Ctrl-Z
// stops it and this returns once it continues. Raised on this thread, so that the
// thread stops (or the process ends) before it touches the terminal again.
// Whether any signal had come.
bool deliver_caught_signals() {
  bool any = false;
  unsigned char byte = 0;
  while (::read(signal_pipe[0], &byte, 1) == 1) {
    any = true;
    ::raise(byte);
  }
  return any;
}

// How a read on the terminal ended.
enum class TerminalRead { line, no_input, interrupted };

// Reads a line from the terminal one byte at a time, waiting on the terminal
// and on the signal pipe together.
Result<TerminalRead> read_terminal_line(int fd, secret::Text& line) {
  bool any = false;
  for (;;) {
    struct pollfd waited[2] = {{signal_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(waited, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrorChain(os_error_text(errno));
    }
    if ((waited[0].revents & POLLIN) != 0) {
      return TerminalRead::interrupted;
    }
    if (waited[1].revents == 0) {
      continue;
    }
    char byte = 0;
    const ssize_t count = ::read(fd, &byte, 1);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return ErrorChain(os_error_text(errno));
    }
    if (count == 0 || byte == '\n') {
      any = any || count == 1;
      break;
    }
    any = true;
    line += byte;
    byte = 0;
    if (line.size() > MAX_SECRET_LINE + 1) {
      break;
    }
  }
  if (!line.empty() && line.view().back() == '\r') {
    line.resize(line.size() - 1);
  }
  return any ? TerminalRead::line : TerminalRead::no_input;
}

// Writes `notice` and `prompt` on the terminal and reads one line with echo
// off (the Enter key's line break is still shown), with the prompt's signals
// caught; the terminal's settings are restored before this returns.
Result<TerminalRead> read_quietly(int fd, std::string_view notice, std::string_view prompt,
                                  secret::Text& line) {
  const CaughtSignals caught;
  struct termios settings {};
  const bool has_settings = ::tcgetattr(fd, &settings) == 0;
  if (has_settings) {
    struct termios quiet = settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  Status written = output::write_all(fd, notice);
  if (written) {
    written = output::write_all(fd, prompt);
  }
  Result<TerminalRead> read = written ? read_terminal_line(fd, line) : TerminalRead::no_input;
  if (has_settings) {
    ::tcsetattr(fd, TCSAFLUSH, &settings);
  }
  if (!written) {
    return std::move(written).error();
  }
  if (read && read.value() == TerminalRead::interrupted) {
    // The next output starts on a line of its own.
    (void)output::write_all(fd, "\n");
  }
  return read;
}

// Asks on the terminal `fd` until a line was read or the input ended; asks
// again after the process was stopped and continued meanwhile.
Result<std::optional<secret::Text>> ask_on_terminal(int fd, std::string_view notice,
                                                    std::string_view prompt) {
  if (Status opened = open_signal_pipe(); !opened) {
    return std::move(opened).error();
  }
  for (;;) {
    secret::Text line;
    Result<TerminalRead> read = read_quietly(fd, notice, prompt, line);
    deliver_caught_signals();
    if (!read) {
      return std::move(read).error();
    }
    switch (read.value()) {
      case TerminalRead::interrupted:
        continue;
      case TerminalRead::no_input:
        return std::optional<secret::Text>();
      case TerminalRead::line:
        if (line.size() > MAX_SECRET_LINE) {
          return line_too_long();
        }
        return std::optional<secret::Text>(std::move(line));
    }
  }
}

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
  const std::string context = "Failed to read password file: " + *file;
  const int fd = *file == FROM_STANDARD_INPUT ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                              : ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ErrorChain(os_error_text(errno)).context(context);
  }
  // What standard input will still be read for must stay there: from a
  // stream shared with it, nothing after the line is taken.
  secret::Text line;
  Result<LineRead> read = read_line(fd, line, shares_standard_input(fd) ? 1 : READ_BLOCK);
  ::close(fd);
  if (!read) {
    return std::move(read).error().context(context);
  }
  switch (read.value()) {
    case LineRead::no_input:
      return ErrorChain(context, {"the file is empty, or was already read to its end"});
    case LineRead::too_long:
      return line_too_long().context(context);
    case LineRead::line:
      break;
  }
  if (line.empty()) {
    return ErrorChain(context, {"the first line is empty"});
  }
  return std::optional<secret::Text>(std::move(line));
}

Result<secret::Text> read_reference_from_standard_input() {
  const std::string context(REFERENCE_INPUT_FAILURE);
  secret::Text line;
  if (::isatty(STDIN_FILENO) == 1) {
    Result<std::optional<secret::Text>> asked = ask_on_terminal(STDIN_FILENO, {}, REFERENCE_PROMPT);
    if (!asked) {
      return std::move(asked).error().context(context);
    }
    if (!asked.value()) {
      return ErrorChain(context, {"the input ended"});
    }
    line = std::move(*asked.value());
  } else {
    // One byte at a time: the rest of standard input is not ours to take.
    Result<LineRead> read = read_line(STDIN_FILENO, line, 1);
    if (!read) {
      return std::move(read).error().context(context);
    }
    if (read.value() == LineRead::no_input) {
      return ErrorChain(context, {"standard input is empty"});
    }
    if (read.value() == LineRead::too_long) {
      return line_too_long().context(context);
    }
  }
  if (line.empty()) {
    return ErrorChain(context, {"the line is empty"});
  }
  return line;
}

Result<std::optional<secret::Text>> ask_for_password(bool standard_input_used,
                                                     std::string_view notice) {
  const int fd = open_terminal(standard_input_used);
  if (fd < 0) {
    return std::optional<secret::Text>();
  }
  Result<std::optional<secret::Text>> asked = ask_on_terminal(fd, notice, PASSWORD_PROMPT);
  ::close(fd);
  if (!asked) {
    return std::move(asked).error().context("Failed to read the password");
  }
  return asked;
}

}  // namespace commands
