// Note references: reading a bare note ID or a note URL into the note's ID,
// the origin of the server that the URL names and the raw fragment, and the
// warning when that server is not the one in use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../error_chain.hpp"

namespace commands {

struct NoteReference {
  // Never empty when read from a URL; a bare ID is kept exactly as given.
  std::string note_id;
  // The serialized origin of a note URL ("null" for an opaque origin);
  // absent for a bare ID.
  std::optional<std::string> url_server;
  // Everything after the first "#", byte for byte; absent without "#".
  std::optional<std::string> fragment;
};

// Written to standard error by view and report when --password wins over
// the password in a URL fragment.
inline constexpr std::string_view PASSWORD_OVERRIDE_NOTE =
    "\u26a0\ufe0f  Note: Using password from --password flag, ignoring URL fragment password\n";

// The command that reads the reference: it selects the shape of the error for
// a URL that does not parse and the texts of the server warning.
enum class ReferenceCommand { View, Delete, Report };

// Splits off the fragment at the first "#", then reads the rest as a URL
// when it contains "://" and as a bare ID otherwise. A URL gives the ID from
// its path after any leading "/view/" prefixes and "/" characters. Fails
// when the URL does not parse ("Invalid URL format" over the parser's text
// for view and delete, the parser's text alone for report) or gives an
// empty ID ("Could not extract note ID from URL").
Result<NoteReference> parse_note_reference(std::string_view text, ReferenceCommand command);

// The deletion token in a delete-access fragment "password||token": the
// text between the first "||" and the next "||" or the end (possibly
// empty); nothing when the fragment holds no "||".
std::optional<std::string> token_from_fragment(std::string_view fragment);

// The three warning lines (warning, closing line, empty line) when
// `url_server` and the `--server` text differ once their trailing "/"
// characters are removed; the empty text when they match.
std::string server_mismatch_warning(const std::string& url_server, const std::string& server,
                                    ReferenceCommand command);

// Writes server_mismatch_warning to standard error. Returns whether a
// warning was written; fails only when standard error cannot be written
// (a fatal failure).
Result<bool> warn_server_mismatch(const std::string& url_server, const std::string& server,
                                  ReferenceCommand command);

}  // namespace commands
