#include "commands/view.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <utility>

#include "client/client.hpp"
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

// Creates (or truncates) the file, writes every byte of the note and closes
// it; the file is touched only now, after the note was opened.
Status save_to_file(const std::string& path, std::string_view note_text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, OUTPUT_FILE_MODE);
  if (fd < 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to create output file: " + path);
  }
  Status written = output::write_all(fd, note_text);
  if (!written) {
    ::close(fd);
    return std::move(written).error().context("Failed to write to output file");
  }
  // A failed close can mean lost data on some file systems: report it rather
  // than a successful save.
  if (::close(fd) != 0 && errno != EINTR) {
    return ErrorChain(os_error_text(errno)).context("Failed to write to output file");
  }
  return output::write_stderr("\u2713 Note decrypted and saved to: " + path + "\n");
}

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
  std::optional<secret::Text>& password = opening.value().secret;
  if (!password) {
    Result<std::optional<secret::Text>> asked =
        ask_for_password(opening.value().standard_input_used);
    if (!asked) {
      co_return std::move(asked).error();
    }
    password = std::move(asked).value();
  }
  if (!password) {
    co_return password_required();
  }
  const secret::Text& note_password = *password;

  client::ApiClient api(server, output::transfer_progress());
  Result<client::FetchedNote> fetched = co_await api.get_note(opening.value().note_ids.front());
  if (!fetched) {
    co_return std::move(fetched).error();
  }

  // The note is opened where it arrived: its Base64 text is decoded and
  // opened inside the reply's buffer, which is wiped when it is released.
  client::FetchedNote& note = fetched.value();
  Result<std::size_t> opened = crypto::decrypt_content_in_place(
      note.note.encrypted_content.chars, note.note.salt, note.note.nonce, note_password);
  if (!opened) {
    co_return std::move(opened).error();
  }
  const std::string_view note_text(note.note.encrypted_content.chars.data(), opened.value());

  // Into a file or a pipe the note goes byte for byte.
  if (arguments.output) {
    co_return save_to_file(*arguments.output, note_text);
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
  add_password_file_option(command, options->password_file);
  command.footer(REFERENCE_FROM_STANDARD_INPUT);
  return [&command, options]() {
    return View{options->id, given(command, "--password", options->password),
                given(command, "--output", options->output),
                given(command, "--password-file", options->password_file)};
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
