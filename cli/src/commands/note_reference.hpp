// Note references: reading a bare note ID or a note URL into the note's ID,
// the origin of the server that the URL names and the raw fragment; the
// warning when that server is not the one in use; and the choice between a
// secret given as an option and one from a URL fragment. Pure: nothing here
// writes, the commands print what these functions return.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace commands {

struct NoteReference {
  // Never empty when read from a URL; a bare ID is kept exactly as given.
  std::string note_id;
  // The serialized origin of a note URL ("null" for an opaque origin);
  // absent for a bare ID.
  std::optional<std::string> url_server;
  // Everything after the first "#", byte for byte; absent without "#".
  std::optional<secret::Text> fragment;
};

// Why a reference could not be read: the URL parser refused the text (the
// parser's description), or the URL gave an empty note ID ("Could not
// extract note ID from URL").
struct ReferenceError {
  bool url_refused = false;
  std::string text;
};

// Splits off the fragment at the first "#", then reads the rest as a URL
// when it contains "://" and as a bare ID otherwise. A URL gives the ID from
// its path after any leading "/view/" prefixes and "/" characters.
std::variant<NoteReference, ReferenceError> parse_note_reference(std::string_view text);

// The failure as an ErrorChain: the text alone, with `refused_url_context`
// over it when the URL parser refused the text and a context is given.
ErrorChain reference_error(const ReferenceError& error,
                           std::optional<std::string_view> refused_url_context);

// The deletion token in a delete-access fragment "password||token": the
// text between the first "||" and the next "||" or the end (possibly
// empty); nothing when the fragment holds no "||".
std::optional<secret::Text> token_from_fragment(std::string_view fragment);

// The password in a delete-access fragment: the text before the first "||"
// (possibly empty); nothing when the fragment holds no "||".
std::optional<secret::Text> password_before_token(std::string_view fragment);

// What a command does at the --server address: the warning names it.
enum class ServerUse { FetchNote, DeleteNote, SubmitReport };

// The three warning lines (warning, closing line, empty line) when
// `url_server` and the `--server` text differ once their trailing "/"
// characters are removed; the empty text when they match.
std::string server_mismatch_warning(const std::string& url_server, const std::string& server,
                                    ServerUse use);

// A secret that can come from an option and from a URL fragment.
enum class SecretKind { Password, DeletionToken };

// The notice printed on standard error when an option wins over a fragment.
inline constexpr std::string_view PASSWORD_OVERRIDE_NOTICE =
    "\u26a0\ufe0f  Note: Using password from --password flag, ignoring URL fragment password\n";
inline constexpr std::string_view TOKEN_OVERRIDE_NOTICE =
    "Note: Using token from --token flag, ignoring URL fragment token\n";

struct ChosenSecret {
  // The option's value, else the fragment's (even empty); absent when
  // neither is there.
  std::optional<secret::Text> value;
  // The notice to print on standard error, empty when there is none.
  std::string_view notice;
};

// The option wins over the fragment; the notice says so when both are there.
ChosenSecret choose_secret(const std::optional<secret::Text>& given,
                           const std::optional<secret::Text>& from_fragment, SecretKind kind);

}  // namespace commands
