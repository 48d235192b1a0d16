/*
 * Deletes one note. open_note_references takes the reference, the server and any --token value,
 * and yields the note ID with the secret to use; the API client then sends the deletion. Without a
 * secret the command stops before a client is built.
 */
#include "commands/delete.hpp"

#include <memory>
#include <span>
#include <utility>

#include "client/client.hpp"
#include "commands/opening.hpp"
#include "commands/options.hpp"
#include "output.hpp"
#include "transfer_progress.hpp"

namespace commands::delete_ {

namespace {

// Without --token and without a token in the fragment there is nothing to send.
ErrorChain token_required() {
  return ErrorChain(
      "Deletion token required. Provide via --token flag or include in URL fragment (e.g., " +
      note_url_example("||token") + ")");
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, const Delete& arguments) {
  // The shared helper takes a list of references, so the single ID is passed as a span of length
  // one; that is why front() gives the note ID below.
  Result<Opened> opening =
      open_note_references(std::span(&arguments.id, 1), server, ServerUse::DeleteNote,
                           arguments.token, SecretKind::DeletionToken, "Invalid URL format");
  if (!opening) {
    co_return std::move(opening).error();
  }
  if (!opening.value().secret) {
    co_return token_required();
  }
  // This and note_id refer into opening, which must therefore stay alive and unmoved until the
  // awaited request is done.
  const secret::Text& deletion_token = *opening.value().secret;

  client::ApiClient api(server, output::transfer_progress());
  const std::string& note_id = opening.value().note_ids.front();
  Status deleted = co_await api.delete_note(note_id, deletion_token);
  if (!deleted) {
    co_return deleted;
  }
  // The result of this write is the command's status, so a failed write is reported as an error
  // although the note is already deleted.
  co_return output::write_stderr("Note '" + note_id + "' has been deleted successfully.\n");
}

namespace {

struct DeleteOptions {
  secret::Text id;
  secret::Text token;
};

std::function<Delete()> define(CLI::App& command) {
  auto options = std::make_shared<DeleteOptions>();
  add_text_option(command, "id", options->id, "ID",
                  "Note ID or full URL " + note_reference_example("||token"))
      ->required();
  add_text_option(command, "-t,--token", options->token, "TOKEN",
                  "Deletion token (obtained when the note was created)");
  command.footer(REFERENCE_FROM_STANDARD_INPUT);
  // The lambda holds command by reference, since given() looks the option up in it, so it must not
  // be called after command is gone.
  return [&command, options]() {
    return Delete{options->id, given(command, "--token", options->token)};
  };
}

SecretWords secrets(const Delete& deletion) {
  SecretWords words;
  // The ID is listed as a reference and not as a plain value, because only its fragment may hold a
  // secret; the token is secret as a whole.
  words.references.push_back(deletion.id);
  if (deletion.token) {
    words.values.push_back(*deletion.token);
  }
  return words;
}

}  // namespace

const Command& row() {
  static const Command DELETE = command_row<Delete, define, execute, secrets>(
      "delete", "Delete a note using its deletion token");
  return DELETE;
}

}  // namespace commands::delete_
