#include "clipboard/clipboard.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// What the clearing process ignores: the command that started it may end, its
// terminal close, its job be interrupted or stopped.
constexpr int CLEARER_IGNORED_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTSTP,
                                           SIGTTIN, SIGTTOU, SIGPIPE};

// The type that wl-copy offers the text as and wl-paste asks for: naming it
// keeps wl-copy from guessing a type from the text's first bytes.
constexpr const char* WAYLAND_TEXT_TYPE = "text/plain;charset=utf-8";

// The programs' command lines: putting the text on the clipboard (from
// standard input), reading it back (to standard output), clearing it (with
// nothing on standard input, for the programs that clear by copying
// nothing), and checking that the clipboard answers (none for the
// pasteboard). The check asks for the list of types that the clipboard's
// content is offered as, not for the content, where the program can: xsel
// cannot, and reads the content to the null device instead (this program
// never sees it).
struct Commands {
  std::vector<std::string> copy;
  std::vector<std::string> read;
  std::vector<std::string> clear;
  std::vector<std::string> check;
};

Commands commands_of(const Clipboard& clipboard) {
  switch (clipboard.kind) {
    case Kind::wayland:
      return {{"wl-copy", "--type", WAYLAND_TEXT_TYPE},
              {"wl-paste", "--no-newline", "--type", WAYLAND_TEXT_TYPE},
              {"wl-copy", "--clear"},
              {"wl-paste", "--list-types"}};
    case Kind::x11:
      if (clipboard.program == "xsel") {
        return {{"xsel", "--clipboard", "--input"},
                {"xsel", "--clipboard", "--output"},
                {"xsel", "--clipboard", "--clear"},
                {"xsel", "--clipboard", "--output"}};
      }
      return {{"xclip", "-selection", "clipboard", "-in"},
              {"xclip", "-selection", "clipboard", "-out"},
              {"xclip", "-selection", "clipboard", "-in"},
              {"xclip", "-selection", "clipboard", "-out", "-target", "TARGETS"}};
    case Kind::pasteboard:
      return {{"pbcopy"}, {"pbpaste"}, {"pbcopy"}, {}};
    case Kind::terminal:
      break;
  }
  return {};
}

// What the checking programs say, with a failing status, when the clipboard
// answered that nothing is on it: xclip ("target TARGETS not available") and
// wl-paste (2.1 "No selection", 2.2 "Nothing is copied"). A clipboard that
// holds nothing works.
constexpr std::string_view NOTHING_COPIED[] = {"not available", "No selection",
                                               "Nothing is copied"};

// How long a clipboard program may take. One that has not ended by then (a
// display that takes the connection and never answers) is killed, and the
// copy or the check fails.
constexpr std::chrono::seconds PROGRAM_TIME_LIMIT{10};

// The longest OSC 52 sequence that terminals take: 100000 bytes, a limit
// that widely used terminals and terminal libraries keep (a longer one is
// dropped whole, silently). Its Base64 text between the start and the end
// carries at most OSC52_LONGEST_TEXT bytes.
constexpr std::size_t OSC52_LONGEST_SEQUENCE = 100000;

constexpr std::string_view SESSION_LEADER_WARNING =
    "Warning: this command leads its terminal's session (as a command that ssh -t or a tmux "
    "window runs by itself does): the terminal is usually closed when it ends, and its "
    "clipboard cannot be cleared then.\n";

// The OSC 52 sequence that puts `base64` on the terminal's clipboard ("c");
// an empty text clears it.
constexpr std::string_view OSC52_START = "\x1b]52;c;";
constexpr std::string_view OSC52_END = "\x07";
constexpr std::size_t OSC52_LONGEST_TEXT =
    (OSC52_LONGEST_SEQUENCE - OSC52_START.size() - OSC52_END.size()) / 4 * 3;

bool is_set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

bool on_path(std::string_view name) {
  return process::find_program(name).has_value();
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

// Whether this process leads the session of `terminal`, as a command that
// ssh -t or a tmux window runs by itself does: when it ends, the terminal
// loses its session, and whoever started it usually closes it.
bool leads_session_of(int terminal) {
  return ::tcgetsid(terminal) == ::getpid();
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

// What a clipboard program did: its exit status, none when it did not end
// within PROGRAM_TIME_LIMIT and was killed; the first line it wrote to its
// standard error; and whether the input reached it.
struct Ran {
  std::optional<int> status;
  std::string said;
  Status written;
};

// Runs `command` with `input` on its standard input (the null device when it
// is empty) and its standard output into `output`, up to `output_limit`
// bytes (the null device when `output` is null), and waits for it, within
// PROGRAM_TIME_LIMIT in all. Its standard error goes to an unlinked
// temporary file rather than a pipe: a program that forks to serve the
// clipboard keeps its standard streams open long after it has said what went
// wrong.
Result<Ran> run(const std::vector<std::string>& command, std::string_view input,
                secret::Text* output, std::size_t output_limit) {
  const process::Deadline deadline = std::chrono::steady_clock::now() + PROGRAM_TIME_LIMIT;
  std::optional<process::Pipe> to_program;
  std::optional<process::Pipe> from_program;
  for (auto [wanted, pipe] :
       {std::pair{!input.empty(), &to_program}, std::pair{output != nullptr, &from_program}}) {
    if (wanted) {
      Result<process::Pipe> made = process::make_pipe();
      if (!made) {
        return std::move(made).error();
      }
      pipe->emplace(std::move(made).value());
    }
  }
  std::FILE* errors = std::tmpfile();
  const int error_fd = errors != nullptr ? ::fileno(errors) : process::NULL_DEVICE;
  Result<pid_t> started = process::start(
      command, {to_program ? to_program->read.get() : process::NULL_DEVICE,
                from_program ? from_program->write.get() : process::NULL_DEVICE, error_fd});
  if (to_program) {
    to_program->read.close();
  }
  if (from_program) {
    from_program->write.close();
  }
  if (!started) {
    if (errors != nullptr) {
      std::fclose(errors);
    }
    return std::move(started).error();
  }
  Ran ran;
  // A program that ends without reading all of it makes the write fail; its
  // exit status tells why.
  if (to_program) {
    ran.written = process::write_before(to_program->write.get(), input, deadline);
    to_program->write.close();
  }
  if (from_program) {
    process::read_up_to(from_program->read.get(), *output, output_limit, deadline);
    // What is past the limit is not read: the program's write fails.
    from_program->read.close();
  }
  Result<std::optional<int>> ended = process::wait_for(started.value(), deadline);
  if (errors != nullptr) {
    ran.said = first_line(errors);
    std::fclose(errors);
  }
  if (!ended) {
    return std::move(ended).error().context(command.front());
  }
  ran.status = ended.value();
  return ran;
}

// Why a program that ran did not do its work, in its own words when it said
// any; none when it did.
std::optional<ErrorChain> failure_of(const std::string& program, const Ran& ran) {
  if (!ran.status) {
    return ErrorChain(program + " did not end within " +
                      std::to_string(PROGRAM_TIME_LIMIT.count()) + " seconds and was stopped");
  }
  if (*ran.status != 0) {
    return ErrorChain(ran.said.empty()
                          ? program + " exited with status " + std::to_string(*ran.status)
                          : program + ": " + ran.said);
  }
  if (!ran.written) {
    return ErrorChain(ran.written.error()).context(program);
  }
  return std::nullopt;
}

// Runs `command` with `input` and nothing read back, as copying and clearing
// do.
Status run_with_input(const std::vector<std::string>& command, std::string_view input) {
  Result<Ran> ran = run(command, input, nullptr, 0);
  if (!ran) {
    return std::move(ran).error();
  }
  if (std::optional<ErrorChain> failure = failure_of(command.front(), ran.value())) {
    return std::move(*failure);
  }
  return {};
}

// Inside tmux ($TMUX) the terminal's clipboard is reached through tmux, which
// takes an OSC 52 sequence of a program (into a paste buffer, and on to the
// terminal it runs in) only when its set-clipboard option is "on": with
// "external" (its default) and "off" it drops the sequence silently.
Status check_tmux() {
  if (!is_set("TMUX")) {
    return {};
  }
  const std::vector<std::string> command = {"tmux", "show-options", "-gv", "set-clipboard"};
  secret::Text value;
  Result<Ran> ran = run(command, {}, &value, 64);
  if (!ran) {
    return std::move(ran).error();
  }
  if (std::optional<ErrorChain> failure = failure_of(command.front(), ran.value())) {
    return std::move(*failure);
  }
  std::string setting(value.view());
  while (!setting.empty() && (setting.back() == '\n' || setting.back() == '\r')) {
    setting.pop_back();
  }
  if (setting == "on") {
    return {};
  }
  return ErrorChain(
      "tmux passes no program's OSC 52 sequence on while its set-clipboard option is " +
      (setting.empty() ? std::string("unset") : "'" + setting + "'") +
      " (tmux set-option -g set-clipboard on lets it)");
}

// Whether the clipboard answers, asked without reading what it holds: the
// chosen program is started with its check, and a failure says what it said.
Status check_answers(const Clipboard& clipboard) {
  if (clipboard.kind == Kind::terminal) {
    return check_tmux();
  }
  const std::vector<std::string> command = commands_of(clipboard).check;
  if (command.empty()) {
    return {};
  }
  Result<Ran> ran = run(command, {}, nullptr, 0);
  if (!ran) {
    return std::move(ran).error();
  }
  const Ran& checked = ran.value();
  if (checked.status && *checked.status != 0) {
    for (const std::string_view nothing : NOTHING_COPIED) {
      if (checked.said.find(nothing) != std::string::npos) {
        return {};
      }
    }
  }
  if (std::optional<ErrorChain> failure = failure_of(command.front(), checked)) {
    return std::move(*failure);
  }
  return {};
}

// Whether the clipboard can take `length` bytes: the terminal's takes
// OSC52_LONGEST_TEXT at most.
Status check_length(const Clipboard& clipboard, std::size_t length) {
  if (clipboard.kind == Kind::terminal && length > OSC52_LONGEST_TEXT) {
    return ErrorChain(std::to_string(length) + " bytes are more than the " +
                      std::to_string(OSC52_LONGEST_TEXT) +
                      " bytes that terminals take through OSC 52 (in a sequence of at most " +
                      std::to_string(OSC52_LONGEST_SEQUENCE) + " bytes)");
  }
  return {};
}

// Whether the clipboard can take `text` whole: its length, and for xsel,
// which cuts a text short at its first NUL byte, no NUL byte.
Status check_text(const Clipboard& clipboard, std::string_view text) {
  if (Status fitting = check_length(clipboard, text.size()); !fitting) {
    return fitting;
  }
  if (clipboard.kind == Kind::x11 && clipboard.program == "xsel" &&
      text.find('\0') != std::string_view::npos) {
    return ErrorChain(
        "xsel cuts a text short at its first NUL byte, and this one holds one "
        "(xclip copies it whole)");
  }
  return {};
}

// Writes the OSC 52 sequence that puts `text` on the terminal's clipboard
// to `terminal`.
Status write_osc52(int terminal, std::string_view text) {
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
  return output::write_all(terminal, sequence);
}

// Puts `text` on the clipboard; the terminal's is reached through `terminal`.
// A program that fails is reported with the first line of what it wrote to
// its standard error.
Status copy_to(const Clipboard& clipboard, int terminal, std::string_view text) {
  Status copied = check_text(clipboard, text);
  if (copied) {
    copied = clipboard.kind == Kind::terminal ? write_osc52(terminal, text)
                                              : run_with_input(commands_of(clipboard).copy, text);
  }
  if (!copied) {
    return std::move(copied).error().context("Failed to copy to " + describe(clipboard));
  }
  return {};
}

// Whether the clipboard holds `length` bytes whose digest is `digest`: its
// text is read back, at most one byte more than that, into memory that is
// wiped when released.
bool holds(const Clipboard& clipboard, std::size_t length, const crypto::Digest& digest) {
  secret::Text content;
  content.reserve(length + 1);
  // A longer text is not the one copied: the rest is not read.
  Result<Ran> ran = run(commands_of(clipboard).read, {}, &content, length + 1);
  return ran && ran.value().status == 0 && content.size() == length &&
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

Result<Handover> Handover::prepare(std::uint32_t clear_after) {
  Result<Clipboard> found = find();
  if (!found) {
    return std::move(found).error();
  }
  const Clipboard& clipboard = found.value();
  if (Status answers = check_answers(clipboard); !answers) {
    return std::move(answers).error().context("Failed to reach " + describe(clipboard));
  }
  // The terminal, kept open from now on: the copy and the clearing reach it
  // through this descriptor, also when it is no longer this session's
  // controlling terminal by then.
  process::Descriptor terminal;
  if (clipboard.kind == Kind::terminal) {
    terminal = open_terminal();
    if (!terminal) {
      return ErrorChain(os_error_text(errno))
          .context("Failed to open the terminal")
          .context("Failed to reach " + describe(clipboard));
    }
  }
  process::Descriptor clearing;
  if (clear_after > 0) {
    Result<process::Pipe> pipe = process::make_pipe();
    if (!pipe) {
      return std::move(pipe).error();
    }
    Result<pid_t> started = process::start_self(
        {std::string(CLEARER_ARGUMENT)},
        {pipe.value().read.get(), terminal ? terminal.get() : process::NULL_DEVICE,
         process::NULL_DEVICE},
        CLEARER_IGNORED_SIGNALS);
    if (!started) {
      return std::move(started).error().context("Failed to start clearing the clipboard later");
    }
    clearing = std::move(pipe.value().write);
  }
  return Handover(std::move(found).value(), clear_after, std::move(terminal), std::move(clearing));
}

Status Handover::check_length(std::size_t length) const {
  if (Status fitting = clipboard::check_length(clipboard_, length); !fitting) {
    return std::move(fitting).error().context("Failed to copy to " + describe(clipboard_));
  }
  return {};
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
  // Said before the copy: once the text is on the clipboard, nothing is left
  // to decide.
  if (terminal_ && clear_after_ > 0 && leads_session_of(terminal_.get())) {
    if (Status warned = output::write_stderr(SESSION_LEADER_WARNING); !warned) {
      return std::move(warned).error();
    }
  }
  if (Status copied = copy_to(clipboard_, terminal_.get(), text); !copied) {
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
  // job be interrupted or stopped: none of that stops the clearing. The
  // clipboard programs it starts get these signals' default actions back.
  for (const int ignored : CLEARER_IGNORED_SIGNALS) {
    process::ignore_signal(ignored);
  }
  // They were blocked from this process's start (a command that leads its
  // session ends with a SIGHUP to its terminal's jobs, maybe before this
  // process got here); ignored now, what was pending is dropped.
  sigset_t ignored_now;
  ::sigemptyset(&ignored_now);
  for (const int ignored : CLEARER_IGNORED_SIGNALS) {
    ::sigaddset(&ignored_now, ignored);
  }
  (void)::sigprocmask(SIG_UNBLOCK, &ignored_now, nullptr);
  // Nor does it keep the command's working directory in use: the file system
  // that it is on can be unmounted. (Should this fail, the clearing is still
  // done.)
  [[maybe_unused]] const int moved = ::chdir("/");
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
  // A session of its own, away from the command's terminal and its jobs.
  // The clipboard that is that terminal is reached through the descriptor of
  // it that the command gave as standard output, which stays usable as long
  // as the terminal is open, whichever session it belongs to by then.
  (void)::setsid();
  platform::sleep_seconds(instructions->seconds);
  if (instructions->clipboard.kind == Kind::terminal) {
    if (output::is_terminal(STDOUT_FILENO)) {
      (void)output::write_all(STDOUT_FILENO, std::string(OSC52_START) + std::string(OSC52_END));
    }
    return 0;
  }
  if (holds(instructions->clipboard, instructions->length, instructions->digest)) {
    (void)run_with_input(commands_of(instructions->clipboard).clear, {});
  }
  return 0;
}

}  // namespace clipboard
