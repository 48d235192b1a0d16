#include "commands/delete.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "client/client.hpp"
#include "commands/note_reference.hpp"
#include "output.hpp"
#include "support/secret.hpp"

namespace commands::delete_ {

namespace {

// Without --token and without a token in the fragment there is nothing to send.
ErrorChain token_required() {
  return ErrorChain(
      std::string("Deletion token required. Provide via --token flag or include in URL fragment "
                  "(e.g., ") +
      DEFAULT_SERVER_URL + "/view/abc123#password||token)");
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, const Delete& arguments) {
  std::variant<NoteReference, ReferenceError> read = parse_note_reference(arguments.id);
  if (const auto* error = std::get_if<ReferenceError>(&read)) {
    co_return reference_error(*error, "Invalid URL format");
  }
  NoteReference& reference = std::get<NoteReference>(read);
  if (reference.url_server) {
    const std::string warning =
        server_mismatch_warning(*reference.url_server, server, ServerUse::DeleteNote);
    if (Status written = output::write_stderr(warning); !written) {
      co_return written;
    }
  }

  std::optional<secret::Text> fragment_token;
  if (reference.fragment) {
    fragment_token = token_from_fragment(*reference.fragment);
  }
  ChosenSecret chosen = choose_secret(arguments.token, fragment_token, SecretKind::DeletionToken);
  if (Status noted = output::write_stderr(chosen.note); !noted) {
    co_return noted;
  }
  if (!chosen.value) {
    co_return token_required();
  }
  const secret::Text& deletion_token = *chosen.value;

  client::ApiClient api(server);
  const std::string& note_id = reference.note_id;
  Status deleted = co_await api.delete_note(note_id, deletion_token);
  if (!deleted) {
    co_return deleted;
  }
  co_return output::write_stderr("Note '" + note_id + "' has been deleted successfully.\n");
}

}  // namespace commands::delete_
