#include "clipboard/clipboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include "crypto/crypto.hpp"
#include "output.hpp"
#include "support/platform.hpp"
#include "support/secret.hpp"
#include "text/text.hpp"

namespace clipboard {

namespace {

// The type that wl-copy offers the text as and wl-paste asks for: naming it
// keeps wl-copy from guessing a type from the text's first bytes.
constexpr const char* WAYLAND_TEXT_TYPE = "text/plain;charset=utf-8";

// The programs' command lines: putting the text on the clipboard (from
// standard input), reading it back (to standard output), and clearing it
// (with nothing on standard input, for the programs that clear by copying
// nothing).
struct Commands {
  std::vector<std::string> copy;
  std::vector<std::string> read;
  std::vector<std::string> clear;
};

Commands commands_of(const Clipboard& clipboard) {
  switch (clipboard.kind) {
    case Kind::wayland:
      return {{"wl-copy", "--type", WAYLAND_TEXT_TYPE},
              {"wl-paste", "--no-newline", "--type", WAYLAND_TEXT_TYPE},
              {"wl-copy", "--clear"}};
    case Kind::x11:
      if (clipboard.program == "xsel") {
        return {{"xsel", "--clipboard", "--input"},
                {"xsel", "--clipboard", "--output"},
                {"xsel", "--clipboard", "--clear"}};
      }
      return {{"xclip", "-selection", "clipboard", "-in"},
              {"xclip", "-selection", "clipboard", "-out"},
              {"xclip", "-selection", "clipboard", "-in"}};
    case Kind::pasteboard:
      return {{"pbcopy"}, {"pbpaste"}, {"pbcopy"}};
    case Kind::terminal:
      break;
  }
  return {};
}

// The OSC 52 sequence that puts `base64` on the terminal's clipboard ("c");
// an empty text clears it.
constexpr std::string_view OSC52_START = "\x1b]52;c;";
constexpr std::string_view OSC52_END = "\x07";

bool is_set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// Whether `name` is an executable file in one of PATH's directories.
bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t end = directories.find(':');
    std::string directory(directories.substr(0, end));
    if (directory.empty()) {
      directory = ".";
    }
    const std::string file = directory + "/" + std::string(name);
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    directories.remove_prefix(end + 1);
  }
}

// The controlling terminal, open for writing, or none.
process::Descriptor open_terminal() {
  process::Descriptor terminal(
      ::open(platform::controlling_terminal(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (terminal && !output::is_terminal(terminal.get())) {
    terminal.close();
  }
  return terminal;
}

Status write_to_terminal(std::string_view sequence) {
  const process::Descriptor terminal = open_terminal();
  if (!terminal) {
    return ErrorChain(os_error_text(errno)).context("Failed to open the terminal");
  }
  return output::write_all(terminal.get(), sequence);
}

// The first line of what a program wrote to `file` (its standard error).
std::string first_line(std::FILE* file) {
  char line[512] = {};
  std::rewind(file);
  if (std::fgets(line, sizeof line, file) == nullptr) {
    return {};
  }
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Runs `command` with `input` on its standard input and its output on the
// null device. Its standard error goes to an unlinked temporary file rather
// than a pipe: a program that forks to serve the clipboard keeps its
// standard streams open long after it has said what went wrong.
Status run_with_input(const std::vector<std::string>& command, std::string_view input) {
  Result<process::Pipe> pipe = process::make_pipe();
  if (!pipe) {
    return std::move(pipe).error();
  }
  std::FILE* errors = std::tmpfile();
  const int error_fd = errors != nullptr ? ::fileno(errors) : process::NULL_DEVICE;
  Result<pid_t> started =
      process::start(command, {pipe.value().read.get(), process::NULL_DEVICE, error_fd});
  pipe.value().read.close();
  if (!started) {
    if (errors != nullptr) {
      std::fclose(errors);
    }
    return std::move(started).error();
  }
  // A program that ends without reading all of it makes the write fail; its
  // exit status tells why.
  Status written = output::write_all(pipe.value().write.get(), input);
  pipe.value().write.close();
  Result<int> ended = process::wait_for(started.value());
  std::string said = errors != nullptr ? first_line(errors) : std::string();
  if (errors != nullptr) {
    std::fclose(errors);
  }
  if (!ended) {
    return std::move(ended).error().context(command.front());
  }
  if (ended.value() != 0) {
    return ErrorChain(said.empty()
                          ? command.front() + " exited with status " + std::to_string(ended.value())
                          : command.front() + ": " + said);
  }
  if (!written) {
    return std::move(written).error().context(command.front());
  }
  return {};
}

// Whether the clipboard holds `length` bytes whose digest is `digest`: its
// text is read back, at most one byte more than that, into memory that is
// wiped when released.
bool holds(const Clipboard& clipboard, std::size_t length, const crypto::Digest& digest) {
  Result<process::Pipe> pipe = process::make_pipe();
  if (!pipe) {
    return false;
  }
  Result<pid_t> started =
      process::start(commands_of(clipboard).read,
                     {process::NULL_DEVICE, pipe.value().write.get(), process::NULL_DEVICE});
  pipe.value().write.close();
  if (!started) {
    return false;
  }
  secret::Text content;
  content.reserve(length + 1);
  process::read_up_to(pipe.value().read.get(), content, length + 1);
  // A longer text is not the one copied: the rest is not read.
  pipe.value().read.close();
  Result<int> ended = process::wait_for(started.value());
  return ended && ended.value() == 0 && content.size() == length &&
         crypto::sha256(content) == digest;
}

// The clearing process's instructions, one line of words: the clipboard's
// kind and program ("-" for none), the seconds to wait, the copied text's
// length and its digest in hexadecimal.
constexpr std::string_view KIND_NAMES[] = {"wayland", "x11", "pasteboard", "terminal"};

std::string instructions_for(const Clipboard& clipboard, std::uint32_t seconds, std::size_t length,
                             const crypto::Digest& digest) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string line(KIND_NAMES[static_cast<std::size_t>(clipboard.kind)]);
  line += ' ';
  line += clipboard.program.empty() ? "-" : clipboard.program;
  line += ' ' + std::to_string(seconds) + ' ' + std::to_string(length) + ' ';
  for (const std::uint8_t byte : digest) {
    line += HEX_DIGITS[byte >> 4];
    line += HEX_DIGITS[byte & 0xf];
  }
  line += '\n';
  return line;
}

struct Instructions {
  Clipboard clipboard;
  std::uint32_t seconds = 0;
  std::size_t length = 0;
  crypto::Digest digest{};
};

std::optional<Instructions> read_instructions(const std::string& line) {
  std::istringstream words(line);
  std::string kind;
  std::string program;
  std::string seconds;
  std::string length;
  std::string digest;
  if (!(words >> kind >> program >> seconds >> length >> digest) ||
      digest.size() != 2 * crypto::DIGEST_LENGTH) {
    return std::nullopt;
  }
  Instructions read;
  bool known = false;
  for (std::size_t i = 0; i < std::size(KIND_NAMES); ++i) {
    if (kind == KIND_NAMES[i]) {
      read.clipboard.kind = static_cast<Kind>(i);
      known = true;
    }
  }
  const std::optional<std::uint64_t> wait = text::read_digits(seconds);
  const std::optional<std::uint64_t> size = text::read_digits(length);
  if (!known || !wait || *wait > UINT32_MAX || !size) {
    return std::nullopt;
  }
  read.clipboard.program = program == "-" ? std::string() : program;
  read.seconds = static_cast<std::uint32_t>(*wait);
  read.length = static_cast<std::size_t>(*size);
  for (std::size_t i = 0; i < crypto::DIGEST_LENGTH; ++i) {
    const std::optional<int> high = text::hex_value(digest[2 * i]);
    const std::optional<int> low = text::hex_value(digest[2 * i + 1]);
    if (!high || !low) {
      return std::nullopt;
    }
    read.digest[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return read;
}

}  // namespace

Result<Clipboard> find() {
  if (is_set("WAYLAND_DISPLAY") && on_path("wl-copy") && on_path("wl-paste")) {
    return Clipboard{Kind::wayland, "wl-copy"};
  }
  if (is_set("DISPLAY")) {
    for (const char* program : {"xclip", "xsel"}) {
      if (on_path(program)) {
        return Clipboard{Kind::x11, program};
      }
    }
  }
  if (platform::has_pasteboard_programs() && on_path("pbcopy") && on_path("pbpaste")) {
    return Clipboard{Kind::pasteboard, "pbcopy"};
  }
  if (open_terminal()) {
    return Clipboard{Kind::terminal, {}};
  }
  return ErrorChain(
      "No clipboard available: a Wayland session (WAYLAND_DISPLAY) with wl-copy and wl-paste, "
      "an X11 display (DISPLAY) with xclip or xsel, or a terminal is needed");
}

std::string describe(const Clipboard& clipboard) {
  switch (clipboard.kind) {
    case Kind::wayland:
      return "the Wayland clipboard (" + clipboard.program + ")";
    case Kind::x11:
      return "the X11 clipboard (" + clipboard.program + ")";
    case Kind::pasteboard:
      return "the clipboard (" + clipboard.program + ")";
    case Kind::terminal:
      break;
  }
  return "the terminal's clipboard (OSC 52)";
}

Status copy(const Clipboard& clipboard, std::string_view text) {
  Status copied;
  if (clipboard.kind == Kind::terminal) {
    const std::size_t start = OSC52_START.size();
    const std::size_t length = crypto::base64_encoded_length(text.size());
    secret::Text sequence;
    sequence.reserve(start + length + OSC52_END.size());
    sequence += OSC52_START;
    sequence.resize(start + length);
    crypto::base64_encode_into(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        std::span(sequence.data() + start, sequence.size() - start));
    sequence += OSC52_END;
    copied = write_to_terminal(sequence);
  } else {
    copied = run_with_input(commands_of(clipboard).copy, text);
  }
  if (!copied) {
    return std::move(copied).error().context("Failed to copy to " + describe(clipboard));
  }
  return {};
}

Result<Handover> Handover::prepare(std::uint32_t clear_after) {
  Result<Clipboard> found = find();
  if (!found) {
    return std::move(found).error();
  }
  process::Descriptor clearing;
  if (clear_after > 0) {
    Result<process::Pipe> pipe = process::make_pipe();
    if (!pipe) {
      return std::move(pipe).error();
    }
    Result<pid_t> started =
        process::start_self({std::string(CLEARER_ARGUMENT)},
                            {pipe.value().read.get(), process::NULL_DEVICE, process::NULL_DEVICE});
    if (!started) {
      return std::move(started).error().context("Failed to start clearing the clipboard later");
    }
    clearing = std::move(pipe.value().write);
  }
  return Handover(std::move(found).value(), clear_after, std::move(clearing));
}

Result<std::optional<Handover>> prepare_if_asked(bool copy, std::uint32_t clear_after) {
  if (!copy) {
    return std::optional<Handover>();
  }
  Result<Handover> prepared = Handover::prepare(clear_after);
  if (!prepared) {
    return std::move(prepared).error();
  }
  return std::optional<Handover>(std::move(prepared).value());
}

Result<std::string> Handover::put(std::string_view text) {
  if (Status copied = copy(clipboard_, text); !copied) {
    return std::move(copied).error();
  }
  std::string where = describe(clipboard_);
  if (clear_after_ == 0) {
    return where + ", which will not be cleared";
  }
  Status handed = output::write_all(
      clearing_.get(),
      instructions_for(clipboard_, clear_after_, text.size(), crypto::sha256(text)));
  clearing_.close();
  if (!handed) {
    return std::move(handed).error().context("Failed to start clearing the clipboard later");
  }
  where += ", which will be cleared in " + std::to_string(clear_after_) +
           (clear_after_ == 1 ? " second" : " seconds");
  // The terminal's clipboard cannot be read back: it is cleared whatever it
  // holds by then.
  if (clipboard_.kind != Kind::terminal) {
    where += " unless something else has been copied by then";
  }
  return where;
}

int run_clearer() {
  // The command that started this process may end, its terminal close, its
  // job be interrupted or stopped: none of that stops the clearing.
  for (const int ignored : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    std::signal(ignored, SIG_IGN);
  }
  std::string line;
  process::read_up_to(STDIN_FILENO, line, 1024);
  // Nothing of the command stays open here.
  const int null_device = ::open("/dev/null", O_RDONLY);
  if (null_device >= 0) {
    (void)::dup2(null_device, STDIN_FILENO);
    (void)::close(null_device);
  }
  // The command ended without copying (it failed before, or copying did):
  // nothing to clear.
  const std::optional<Instructions> instructions = read_instructions(line);
  if (!instructions) {
    return 0;
  }
  // A session of its own, away from the command's terminal, except for the
  // clipboard that is that terminal: it is reached as the controlling
  // terminal again when the time is up.
  if (instructions->clipboard.kind != Kind::terminal) {
    (void)::setsid();
  }
  platform::sleep_seconds(instructions->seconds);
  if (instructions->clipboard.kind == Kind::terminal) {
    (void)write_to_terminal(std::string(OSC52_START) + std::string(OSC52_END));
    return 0;
  }
  if (holds(instructions->clipboard, instructions->length, instructions->digest)) {
    (void)run_with_input(commands_of(instructions->clipboard).clear, {});
  }
  return 0;
}

}  // namespace clipboard
