// Rendering of `create`'s result: the text lines and the JSON object that the
// command prints. Pure: the command decides where the result goes. The
// results carry the password and the token, so they are secret::Text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/secret.hpp"

namespace commands::create {

// What the service and the command give for a created note.
struct CreatedNote {
  std::string note_id;
  secret::Text password;
  std::optional<secret::Text> deletion_token;
};

// The share URL of a note: the --server text without its trailing "/",
// "/view/", the note ID, "#" and the password.
secret::Text share_url(std::string_view server, std::string_view note_id,
                       std::string_view password);

// The text form. For a terminal, the texts of the service (note ID and
// token) have their control characters escaped, in the URLs too.
secret::Text render_text(std::string_view server, const CreatedNote& note, bool for_terminal);

// The two-space JSON form. JSON escapes C0 controls itself; for a terminal,
// DEL and the C1 controls inside its strings are written as \u escapes too.
secret::Text render_json(std::string_view server, const CreatedNote& note, bool for_terminal);

}  // namespace commands::create
