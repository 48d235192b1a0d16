/*
 * Turns the text a user typed for a note into its parts and words the messages that go with them.
 * parse_note_reference cuts the text at "#" and leaves the fragment unread; token_from_fragment
 * and password_before_token split such a fragment at "||" when a caller needs one half.
 * choose_secret then weighs a fragment's secret against an option's. The functions share no state,
 * and failures come back as values that reference_error makes into an ErrorChain.
 */
#include "commands/note_reference.hpp"

#include "text/text.hpp"
#include "url/url.hpp"

namespace commands {

namespace {

constexpr std::string_view VIEW_PREFIX = "/view/";

// The note ID in a URL path: what remains after every leading "/view/"
// and then every leading "/". Later segments and a trailing "/" stay.
std::string note_id_from_path(std::string_view path) {
  // Repeats only while the whole prefix is in front: "/view//view/abc" gives "abc", but
  // "/view/view/abc" gives "view/abc", as the first cut also takes the slash.
  while (path.substr(0, VIEW_PREFIX.size()) == VIEW_PREFIX) {
    path.remove_prefix(VIEW_PREFIX.size());
  }
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return std::string(path);
}

}  // namespace

std::variant<NoteReference, ReferenceError> parse_note_reference(std::string_view text) {
  NoteReference reference;
  std::string_view base = text;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    base = text.substr(0, hash);
    reference.fragment = secret::Text(text.substr(hash + 1));
  }
  // Without a scheme nothing is checked or trimmed: "host/view/abc" becomes the ID as it stands,
  // and empty text gives an empty ID, not an error.
  if (base.find("://") == std::string_view::npos) {
    reference.note_id = std::string(base);
    return reference;
  }
  const std::variant<url::Url, url::ParseError> parsed = url::parse(base);
  if (const auto* error = std::get_if<url::ParseError>(&parsed)) {
    return ReferenceError{true, std::string(url::describe(*error))};
  }
  const url::Url& note_url = std::get<url::Url>(parsed);
  reference.note_id = note_id_from_path(note_url.pathname());
  if (reference.note_id.empty()) {
    return ReferenceError{false, "Could not extract note ID from URL"};
  }
  reference.url_server = note_url.origin();
  return reference;
}

ErrorChain reference_error(const ReferenceError& error,
                           std::optional<std::string_view> refused_url_context) {
  if (error.url_refused && refused_url_context) {
    return ErrorChain(std::string(*refused_url_context), {error.text});
  }
  return ErrorChain(error.text);
}

std::optional<secret::Text> token_from_fragment(std::string_view fragment) {
  const std::size_t separator = fragment.find("||");
  if (separator == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = fragment.substr(separator + 2);
  // With no second "||", find returns npos and substr takes the whole rest: "pw||tok||x" and
  // "pw||tok" both give "tok".
  return secret::Text(rest.substr(0, rest.find("||")));
}

std::optional<secret::Text> password_before_token(std::string_view fragment) {
  const std::size_t separator = fragment.find("||");
  if (separator == std::string_view::npos) {
    return std::nullopt;
  }
  return secret::Text(fragment.substr(0, separator));
}

std::string server_mismatch_warning(const std::string& url_server, const std::string& server,
                                    ServerUse use) {
  // Compared as text, so a path in the --server value counts as a mismatch, since an origin has
  // none.
  if (text::without_trailing_slashes(url_server) == text::without_trailing_slashes(server)) {
    return std::string();
  }
  // U+26A0 WARNING SIGN and U+FE0F VARIATION SELECTOR-16, then two spaces.
  static constexpr std::string_view WARNING_SIGN = "\u26A0\uFE0F  ";
  std::string out;
  if (use != ServerUse::DeleteNote) {
    out += WARNING_SIGN;
  }
  out += "Warning: URL contains server '" + url_server + "' but using --server value '" + server +
         "'\n";
  switch (use) {
    case ServerUse::FetchNote:
      out += "   The note will be fetched from: ";
      break;
    case ServerUse::DeleteNote:
      out += "   The note will be deleted from: ";
      break;
    case ServerUse::SubmitReport:
      out += "   The report will be submitted to: ";
      break;
  }
  out += server + "\n\n";
  return out;
}

ChosenSecret choose_secret(const std::optional<secret::Text>& given,
                           const std::optional<secret::Text>& from_fragment, SecretKind kind) {
  if (!given) {
    return {from_fragment, {}};
  }
  if (!from_fragment) {
    return {given, {}};
  }
  // Presence decides, not content: an empty option value still wins, and the notice appears even
  // when both secrets are equal.
  return {given, kind == SecretKind::Password ? PASSWORD_OVERRIDE_NOTICE : TOKEN_OVERRIDE_NOTICE};
}

}  // namespace commands
