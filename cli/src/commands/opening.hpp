// The opening that view, delete and report share: their note references
// read in order, a warning when a note URL names another server than
// --server, and the secret chosen between its option and the first
// fragment, with the notice when the option wins. Warnings and notices go to
// standard error as they arise.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/note_reference.hpp"
#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace commands {

struct Opened {
  std::vector<std::string> note_ids;
  // A reference was "-", read from standard input.
  bool standard_input_used = false;
  // The option's value, else the secret of the first fragment; absent when
  // neither is there.
  std::optional<secret::Text> secret;
};

// A reference written "-" is the first line of standard input; only one may
// be. `refused_url_context` goes over a failure of the URL parser (see
// reference_error). Only the first server mismatch is warned about: every
// reference is used with the one --server. A deletion token is the token
// part of its fragment; a password is the whole fragment.
Result<Opened> open_note_references(std::span<const secret::Text> references,
                                    const std::string& server, ServerUse use,
                                    const std::optional<secret::Text>& option, SecretKind kind,
                                    std::optional<std::string_view> refused_url_context);

}  // namespace commands
