/*
 * Turns a command's note references into note IDs and one secret. Each reference passes through
 * the same steps in order: read, parse, compare servers, look for a fragment. The secret is
 * settled after the loop, because the option has to be weighed against a fragment that a later
 * reference may bring. The first failure ends the walk and yields no IDs, though a warning already
 * written stays written.
 */
#include "commands/opening.hpp"

#include <utility>
#include <variant>

#include "commands/secret_input.hpp"
#include "output.hpp"

namespace commands {

Result<Opened> open_note_references(std::span<const secret::Text> references,
                                    const std::string& server, ServerUse use,
                                    const std::optional<secret::Text>& option, SecretKind kind,
                                    std::optional<std::string_view> refused_url_context) {
  Opened opened;
  std::optional<secret::Text> from_fragment;
  bool fragment_seen = false;
  bool warned = false;
  for (const secret::Text& given : references) {
    // Owns the line that `text` views once it is reassigned below, so it must live until the parse
    // is done.
    secret::Text from_input;
    std::string_view text = given;
    const bool from_standard_input = text == FROM_STANDARD_INPUT;
    if (from_standard_input) {
      if (opened.standard_input_used) {
        return ErrorChain("Only one note reference can be read from standard input");
      }
      Result<secret::Text> line = read_reference_from_standard_input();
      if (!line) {
        return std::move(line).error();
      }
      from_input = std::move(line).value();
      text = from_input;
      opened.standard_input_used = true;
    }
    std::variant<NoteReference, ReferenceError> read = parse_note_reference(text);
    if (const auto* error = std::get_if<ReferenceError>(&read)) {
      return reference_error(*error, refused_url_context);
    }
    NoteReference& reference = std::get<NoteReference>(read);
    // A line of only a fragment names no note: its secret must not go out
    // with a request for none.
    if (from_standard_input && reference.note_id.empty()) {
      return ErrorChain(std::string(REFERENCE_INPUT_FAILURE), {"the line holds no note ID"});
    }
    opened.note_ids.push_back(std::move(reference.note_id));
    // A matching server gives an empty warning and leaves `warned` unset, so a later mismatch is
    // still reported.
    if (!warned && reference.url_server) {
      const std::string warning = server_mismatch_warning(*reference.url_server, server, use);
      if (Status written = output::write_stderr(warning); !written) {
        return std::move(written).error();
      }
      warned = !warning.empty();
    }
    // The first fragment settles the matter even without a token: for a deletion token, "a#pw"
    // before "b#pw||tok" leaves `from_fragment` absent, and "tok" is not looked at.
    if (reference.fragment && !fragment_seen) {
      fragment_seen = true;
      from_fragment = kind == SecretKind::DeletionToken ? token_from_fragment(*reference.fragment)
                                                        : std::move(reference.fragment);
    }
  }

  ChosenSecret chosen = choose_secret(option, from_fragment, kind);
  if (Status noticed = output::write_stderr(chosen.notice); !noticed) {
    return std::move(noticed).error();
  }
  opened.secret = std::move(chosen.value);
  return opened;
}

}  // namespace commands
