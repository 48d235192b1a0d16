#include "commands/view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <utility>

#include "client/client.hpp"
#include "clipboard/clipboard.hpp"
#include "commands/opening.hpp"
#include "commands/options.hpp"
#include "commands/secret_input.hpp"
#include "crypto/crypto.hpp"
#include "output.hpp"
#include "support/secret.hpp"
#include "text/text.hpp"
#include "transfer_progress.hpp"

namespace commands::view {

namespace {

constexpr std::string_view ESCAPED_NOTICE =
    "Note: control characters in the note are shown escaped; redirect the output to a file or "
    "a pipe to get the exact bytes.\n";

// Without --password and without a fragment there is no password to try.
ErrorChain password_required() {
  return ErrorChain(
      "Password required. Provide via --password flag or include in URL fragment (e.g., " +
      note_url_example() + ")");
}

// A new file is readable by its owner alone: it holds a decrypted secret. An
// existing file keeps its mode, as truncating it does.
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// The file named by --output. It is opened before the note is fetched, so
// that a path that cannot be written costs no view of the note, but it is
// truncated and written only once the note was opened. Unless it was
// written whole, a file created here is removed when the object ends, and a
// file that existed keeps its content, or is left empty when writing the
// note failed half-way: never with part of the note.
class OutputFile {
 public:
  static Result<OutputFile> open(const std::string& path) {
    OutputFile file(path);
    file.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, OUTPUT_FILE_MODE);
    file.created_ = file.fd_ >= 0;
    if (file.fd_ < 0 && errno == EEXIST) {
      file.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, OUTPUT_FILE_MODE);
    }
    if (file.fd_ < 0 || ::fstat(file.fd_, &file.status_) != 0) {
      return ErrorChain(os_error_text(errno)).context("Failed to create output file: " + path);
    }
    return file;
  }

  OutputFile(OutputFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        created_(other.created_),
        status_(other.status_) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      remove_if_created();
    }
  }

  // Truncates the file, writes every byte of the note and closes it.
  Status write(std::string_view note_text) {
    Status written = truncate();
    if (written) {
      written = output::write_all(fd_, note_text);
    }
    if (!written) {
      (void)truncate();
      ::close(std::exchange(fd_, -1));
      remove_if_created();
      return std::move(written).error().context("Failed to write to output file");
    }
    // A failed close can mean lost data on some file systems: report it
    // rather than a successful save.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
      const int error = errno;
      if (!remove_if_created() && S_ISREG(status_.st_mode)) {
        (void)!::truncate(path_.c_str(), 0);
      }
      return ErrorChain(os_error_text(error)).context("Failed to write to output file");
    }
    return {};
  }

 private:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}

  // Only a regular file has a length to cut (a terminal or a pipe has none).
  Status truncate() {
    if (S_ISREG(status_.st_mode) && ::ftruncate(fd_, 0) != 0) {
      return ErrorChain(os_error_text(errno));
    }
    return {};
  }

  // Removes the file if this object created it and the path still names it.
  bool remove_if_created() {
    struct stat now {};
    if (!created_ || ::lstat(path_.c_str(), &now) != 0 || now.st_dev != status_.st_dev ||
        now.st_ino != status_.st_ino) {
      return false;
    }
    return ::unlink(path_.c_str()) == 0;
  }

  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  struct stat status_ {};
};

// What the viewer is told on the terminal before the password is asked for
// again, and how many passwords are tried in all.
constexpr std::string_view WRONG_PASSWORD_NOTICE = "Wrong password or corrupted data. Try again.\n";
constexpr int PASSWORD_TRIES = 3;

// On a terminal the note's author must not be able to drive the viewer's
// terminal (set its title, rewrite the screen, answer for the viewer), so its
// control characters are shown escaped, with a notice when there were any.
// The display ends with a line break, so that the shell's prompt starts on a
// line of its own.
Status show_on_terminal(std::string_view note_text) {
  secret::Text shown = text::escape_secret_controls(note_text);
  // Every escape is longer than what it replaces.
  const bool escaped = shown.size() != note_text.size();
  if (!shown.empty() && shown.view().back() != '\n') {
    shown += '\n';
  }
  Status written = output::write_stdout(shown);
  if (!written || !escaped) {
    return written;
  }
  return output::write_stderr(ESCAPED_NOTICE);
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, const View& arguments) {
  Result<std::optional<secret::Text>> given =
      password_option(arguments.password, arguments.password_file);
  if (!given) {
    co_return std::move(given).error();
  }
  Result<Opened> opening =
      open_note_references(std::span(&arguments.id, 1), server, ServerUse::FetchNote, given.value(),
                           SecretKind::Password, "Invalid URL format");
  if (!opening) {
    co_return std::move(opening).error();
  }
  // Without a password from the options or the URL, a person at the
  // terminal is asked for it.
  const bool standard_input_used = opening.value().standard_input_used;
  std::optional<secret::Text>& password = opening.value().secret;
  const bool typed = !password;
  if (typed) {
    Result<std::optional<secret::Text>> asked = ask_for_password(standard_input_used);
    if (!asked) {
      co_return std::move(asked).error();
    }
    password = std::move(asked).value();
  }
  if (!password) {
    co_return password_required();
  }

  // Everything that can be checked is checked before the note is fetched:
  // fetching may use up its last view.
  std::optional<OutputFile> output_file;
  if (arguments.output) {
    Result<OutputFile> opened = OutputFile::open(*arguments.output);
    if (!opened) {
      co_return std::move(opened).error();
    }
    output_file.emplace(std::move(opened).value());
  }
  Result<std::optional<clipboard::Handover>> prepared =
      clipboard::prepare_if_asked(arguments.copy, arguments.clear_after);
  if (!prepared) {
    co_return std::move(prepared).error();
  }
  std::optional<clipboard::Handover>& handover = prepared.value();

  client::ApiClient api(server, output::transfer_progress());
  Result<client::FetchedNote> fetched = co_await api.get_note(opening.value().note_ids.front());
  if (!fetched) {
    co_return std::move(fetched).error();
  }

  // The note is opened where it arrived: its Base64 text is decoded and
  // opened inside the reply's buffer, which is wiped when it is released.
  client::FetchedNote& note = fetched.value();
  Result<crypto::SealedNote> sealed = crypto::decode_note_in_place(
      note.note.encrypted_content.chars, note.note.salt, note.note.nonce);
  if (!sealed) {
    co_return std::move(sealed).error();
  }
  // A password typed at the prompt may have a typo: the person is asked
  // again, on the note already fetched. Any other password fails at once.
  std::size_t text_length = 0;
  for (int tries = 1;; ++tries) {
    Result<std::optional<std::size_t>> opened =
        crypto::open_note_in_place(sealed.value(), *password);
    if (!opened) {
      co_return std::move(opened).error();
    }
    if (opened.value()) {
      text_length = *opened.value();
      break;
    }
    if (!typed || tries == PASSWORD_TRIES) {
      co_return crypto::decryption_failure();
    }
    Result<std::optional<secret::Text>> asked =
        ask_for_password(standard_input_used, WRONG_PASSWORD_NOTICE);
    if (!asked) {
      co_return std::move(asked).error();
    }
    if (!asked.value()) {
      co_return crypto::decryption_failure();
    }
    password = std::move(asked).value();
  }
  const std::string_view note_text(note.note.encrypted_content.chars.data(), text_length);

  // Onto the clipboard, into a file or a pipe the note goes byte for byte.
  if (handover) {
    Result<std::string> copied = handover->put(note_text);
    if (!copied) {
      co_return std::move(copied).error();
    }
    co_return output::write_stderr("\u2713 Note decrypted and copied to " + copied.value() + ".\n");
  }
  if (output_file) {
    if (Status saved = output_file->write(note_text); !saved) {
      co_return saved;
    }
    co_return output::write_stderr("\u2713 Note decrypted and saved to: " + *arguments.output +
                                   "\n");
  }
  if (!output::is_terminal(STDOUT_FILENO)) {
    co_return output::write_stdout(note_text);
  }
  co_return show_on_terminal(note_text);
}

namespace {

struct ViewOptions {
  secret::Text id;
  secret::Text password;
  std::string output;
  std::string password_file;
  bool copy = false;
  std::string clear_after;
};

std::function<View()> define(CLI::App& command) {
  auto options = std::make_shared<ViewOptions>();
  add_text_option(command, "id", options->id, "ID",
                  "Note ID or full URL " + note_reference_example())
      ->required();
  add_text_option(command, "-p,--password", options->password, "PASSWORD",
                  "Password to decrypt the note (optional if provided in URL fragment)");
  add_text_option(command, "-o,--output", options->output, "OUTPUT",
                  "Output decrypted content to file");
  add_password_file_option(command, options->password_file, {{"--copy", "--output"}});
  add_copy_options(command, options->copy, options->clear_after,
                   "Copy the decrypted content to the clipboard instead of printing it");
  command.footer(REFERENCE_FROM_STANDARD_INPUT);
  return [&command, options]() {
    return View{options->id,
                given(command, "--password", options->password),
                given(command, "--output", options->output),
                given(command, "--password-file", options->password_file),
                options->copy,
                static_cast<std::uint32_t>(*text::read_decimal(options->clear_after))};
  };
}

SecretWords secrets(const View& view) {
  SecretWords words;
  words.references.push_back(view.id);
  if (view.password) {
    words.values.push_back(*view.password);
  }
  return words;
}

}  // namespace

const Command& row() {
  static const Command VIEW =
      command_row<View, define, execute, secrets>("view", "View an encrypted note");
  return VIEW;
}

}  // namespace commands::view
