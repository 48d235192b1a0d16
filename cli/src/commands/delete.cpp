#include "delete.hpp"

#include <utility>

#include "../cli.hpp"
#include "../client/client.hpp"
#include "../output/output.hpp"
#include "../secret/secret.hpp"
#include "note_reference.hpp"

namespace commands::delete_ {

namespace {

// The --token value wins over the token of a delete-access URL.
Result<std::string> choose_token(std::optional<std::string>& given,
                                 std::optional<std::string>& from_fragment) {
  if (given) {
    if (from_fragment) {
      Status noted = output::write_stderr(
          "Note: Using token from --token flag, ignoring URL fragment token\n");
      if (!noted) {
        return std::move(noted).error();
      }
    }
    return *given;
  }
  if (from_fragment) {
    return *from_fragment;
  }
  return ErrorChain(
      std::string("Deletion token required. Provide via --token flag or include in URL fragment "
                  "(e.g., ") +
      DEFAULT_SERVER_URL + "/view/abc123#password||token)");
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, std::string id,
                                std::optional<std::string> token) {
  secret::WipeOnExit wipe_given_token(token);

  Result<NoteReference> reference = parse_note_reference(id, ReferenceCommand::Delete);
  if (!reference) {
    co_return std::move(reference).error();
  }
  secret::WipeOnExit wipe_fragment(reference.value().fragment);
  if (reference.value().url_server) {
    Result<bool> warned =
        warn_server_mismatch(*reference.value().url_server, server, ReferenceCommand::Delete);
    if (!warned) {
      co_return std::move(warned).error();
    }
  }

  std::optional<std::string> fragment_token;
  secret::WipeOnExit wipe_fragment_token(fragment_token);
  if (reference.value().fragment) {
    fragment_token = token_from_fragment(*reference.value().fragment);
  }
  Result<std::string> chosen = choose_token(token, fragment_token);
  if (!chosen) {
    co_return std::move(chosen).error();
  }
  std::string deletion_token = std::move(chosen).value();
  secret::WipeOnExit wipe_deletion_token(deletion_token);

  client::ApiClient api(server);
  const std::string& note_id = reference.value().note_id;
  Status deleted = co_await api.delete_note(note_id, deletion_token);
  if (!deleted) {
    co_return deleted;
  }
  co_return output::write_stderr("Note '" + note_id + "' has been deleted successfully.\n");
}

}  // namespace commands::delete_
