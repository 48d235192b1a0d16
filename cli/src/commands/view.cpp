#include "commands/view.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "client/client.hpp"
#include "commands/note_reference.hpp"
#include "crypto/crypto.hpp"
#include "output.hpp"
#include "support/secret.hpp"
#include "text/text.hpp"

namespace commands::view {

namespace {

constexpr std::string_view ESCAPED_NOTE =
    "Note: control characters in the note are shown escaped; redirect the output to a file or "
    "a pipe to get the exact bytes.\n";

// Without --password and without a fragment there is no password to try.
ErrorChain password_required() {
  return ErrorChain(
      std::string("Password required. Provide via --password flag or include in URL fragment "
                  "(e.g., ") +
      DEFAULT_SERVER_URL + "/view/abc123#password)");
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
// control characters are shown escaped, with a note when there were any.
Status show_on_terminal(std::string_view note_text) {
  const secret::Text shown = text::escape_secret_controls(note_text);
  // Every escape is longer than what it replaces.
  const bool escaped = shown.size() != note_text.size();
  Status written = output::write_stdout(shown);
  if (!written || !escaped) {
    return written;
  }
  return output::write_stderr(ESCAPED_NOTE);
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, const View& arguments) {
  std::variant<NoteReference, ReferenceError> read = parse_note_reference(arguments.id);
  if (const auto* error = std::get_if<ReferenceError>(&read)) {
    co_return reference_error(*error, "Invalid URL format");
  }
  NoteReference& reference = std::get<NoteReference>(read);
  if (reference.url_server) {
    const std::string warning =
        server_mismatch_warning(*reference.url_server, server, ServerUse::FetchNote);
    if (Status written = output::write_stderr(warning); !written) {
      co_return written;
    }
  }

  ChosenSecret chosen = choose_secret(arguments.password, reference.fragment, SecretKind::Password);
  if (Status noted = output::write_stderr(chosen.note); !noted) {
    co_return noted;
  }
  if (!chosen.value) {
    co_return password_required();
  }
  const secret::Text& note_password = *chosen.value;

  client::ApiClient api(server);
  Result<client::FetchedNote> fetched = co_await api.get_note(reference.note_id);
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

}  // namespace commands::view
