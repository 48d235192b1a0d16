#include "commands/view.hpp"

#include <unistd.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "clipboard/clipboard.hpp"
#include "commands/opening.hpp"
#include "commands/options.hpp"
#include "commands/output_file.hpp"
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

// What the viewer is told on the terminal before the password is asked for
// again, and how many passwords are typed at most.
constexpr std::string_view WRONG_PASSWORD_NOTICE = "Wrong password or corrupted data. Try again.\n";
constexpr int PASSWORD_TRIES = 3;

// What the viewer is told on the terminal when the service has counted the
// view that used up the note's view limit.
constexpr std::string_view LAST_VIEW_NOTICE =
    "Note: this was the note's last view; the service no longer has it.\n";

// Opens the sealed note with the first of `in_hand` that fits (the password
// typed before the fetch, or those from the options or the URL), then with
// passwords asked for on the terminal: after a typed one that failed, or,
// when standard input is a terminal, after those given that failed, until
// PASSWORD_TRIES have been typed in all. The length of the note's text, which
// then starts where the sealed bytes did.
Result<std::size_t> open_fetched_note(const crypto::SealedNote& sealed,
                                      std::span<const secret::Text> in_hand, bool typed,
                                      bool standard_input_used) {
  for (const secret::Text& password : in_hand) {
    Result<std::optional<std::size_t>> opened = crypto::open_note_in_place(sealed, password);
    if (!opened) {
      return std::move(opened).error();
    }
    if (opened.value()) {
      return *opened.value();
    }
  }
  if (!typed && !output::is_terminal(STDIN_FILENO)) {
    return crypto::decryption_failure();
  }
  for (int tries = typed ? 1 : 0; tries < PASSWORD_TRIES; ++tries) {
    Result<std::optional<secret::Text>> asked =
        ask_for_password(standard_input_used, WRONG_PASSWORD_NOTICE);
    if (!asked) {
      return std::move(asked).error();
    }
    if (!asked.value()) {
      break;
    }
    Result<std::optional<std::size_t>> opened = crypto::open_note_in_place(sealed, *asked.value());
    if (!opened) {
      return std::move(opened).error();
    }
    if (opened.value()) {
      return *opened.value();
    }
  }
  return crypto::decryption_failure();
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
  // The URL with delete access, whose fragment is "password||token", opens
  // the note too: when the whole fragment does not (a chosen password may
  // hold "||"), the part before its first "||" is tried.
  std::vector<secret::Text> in_hand;
  in_hand.push_back(std::move(*password));
  if (!typed && !given.value()) {
    if (std::optional<secret::Text> before = password_before_token(in_hand.front()); before) {
      in_hand.push_back(std::move(*before));
    }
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

  // A note whose view limit this view reached is gone from the service,
  // whether or not it can be opened here: the person at the terminal is told.
  client::FetchedNote& note = fetched.value();
  if (note.note.max_views && *note.note.max_views > 0 &&
      note.note.view_count >= *note.note.max_views && output::is_terminal(STDERR_FILENO)) {
    if (Status told = output::write_stderr(LAST_VIEW_NOTICE); !told) {
      co_return told;
    }
  }

  // The note is opened where it arrived: its Base64 text is decoded and
  // opened inside the reply's buffer, which is wiped when it is released.
  // A password that fails is asked for again on the terminal, on the note
  // already fetched: a typo must not cost its view.
  Result<crypto::SealedNote> sealed = crypto::decode_note_in_place(
      note.note.encrypted_content.chars, note.note.salt, note.note.nonce);
  if (!sealed) {
    co_return std::move(sealed).error();
  }
  Result<std::size_t> text_length =
      open_fetched_note(sealed.value(), in_hand, typed, standard_input_used);
  if (!text_length) {
    co_return std::move(text_length).error();
  }
  const std::string_view note_text(note.note.encrypted_content.chars.data(), text_length.value());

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
