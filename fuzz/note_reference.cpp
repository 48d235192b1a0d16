// Note references as view, delete and report read them, and the fragment
// helpers: the deletion token of a fragment, the choice between a secret
// given as an option and one from a fragment, and the server warning.
//
// Properties: the fragment is everything after the first "#"; a base without
// "://" is a bare ID taken as it is; a URL gives a non-empty ID from its path
// and its origin as the server; a failure is one of the fixed texts and
// takes the shape that view and delete (under "Invalid URL format") or report
// (the text alone) give it. The token is the text after the first "||" up to
// the next one. The option wins over the fragment, with the kind's note only
// when both are there. The warning is empty exactly when the two servers
// match without their trailing "/" characters, and otherwise names both.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "commands/note_reference.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace {

using commands::NoteReference;
using commands::ReferenceError;

constexpr std::array<std::string_view, 8> URL_FAILURES = {
    "relative URL without a base",
    "empty host",
    "invalid port number",
    "invalid IPv4 address",
    "invalid IPv6 address",
    "invalid domain character",
    "invalid international domain name",
    "URLs more than 4 GB are not supported",
};
constexpr std::string_view NO_ID = "Could not extract note ID from URL";
constexpr std::string_view URL_CONTEXT = "Invalid URL format";

bool is_url_failure(std::string_view text) {
  for (const std::string_view failure : URL_FAILURES) {
    if (text == failure) {
      return true;
    }
  }
  return false;
}

void check_failure(const ReferenceError& error) {
  FUZZ_CHECK(error.url_refused ? is_url_failure(error.text) : error.text == NO_ID);

  // As view and delete report it, and as report does.
  const ErrorChain in_context = commands::reference_error(error, URL_CONTEXT);
  if (error.url_refused) {
    FUZZ_CHECK(in_context.message() == URL_CONTEXT);
    FUZZ_CHECK(in_context.causes().size() == 1 && in_context.causes().front() == error.text);
  } else {
    FUZZ_CHECK(in_context.message() == error.text && in_context.causes().empty());
  }
  const ErrorChain alone = commands::reference_error(error, std::nullopt);
  FUZZ_CHECK(alone.message() == error.text && alone.causes().empty());
}

void check_reference(std::string_view text, const NoteReference& reference) {
  const std::size_t hash = text.find('#');
  const std::string_view base = text.substr(0, hash);
  if (hash == std::string_view::npos) {
    FUZZ_CHECK(!reference.fragment);
  } else {
    FUZZ_CHECK(reference.fragment && *reference.fragment == text.substr(hash + 1));
  }
  if (base.find("://") == std::string_view::npos) {
    FUZZ_CHECK(reference.note_id == base);
    FUZZ_CHECK(!reference.url_server);
    return;
  }
  const std::variant<url::Url, url::ParseError> parsed = url::parse(base);
  const auto* note_url = std::get_if<url::Url>(&parsed);
  FUZZ_CHECK(note_url != nullptr);
  FUZZ_CHECK(!reference.note_id.empty());
  FUZZ_CHECK(!reference.note_id.starts_with('/'));
  FUZZ_CHECK(note_url->pathname().ends_with(reference.note_id));
  FUZZ_CHECK(reference.url_server && *reference.url_server == note_url->origin());
}

void check_token(std::string_view fragment) {
  const std::optional<secret::Text> token = commands::token_from_fragment(fragment);
  const std::size_t separator = fragment.find("||");
  if (separator == std::string_view::npos) {
    FUZZ_CHECK(!token);
    return;
  }
  FUZZ_CHECK(token.has_value());
  FUZZ_CHECK(token->view().find("||") == std::string_view::npos);
  const std::string_view after = fragment.substr(separator + 2);
  FUZZ_CHECK(after.starts_with(*token));
  const std::string_view beyond = after.substr(token->size());
  FUZZ_CHECK(beyond.empty() || beyond.starts_with("||"));
}

void check_choice(const std::optional<secret::Text>& given,
                  const std::optional<secret::Text>& from_fragment, commands::SecretKind kind) {
  const commands::ChosenSecret chosen = commands::choose_secret(given, from_fragment, kind);
  FUZZ_CHECK(chosen.value == (given ? given : from_fragment));
  if (given && from_fragment) {
    FUZZ_CHECK(chosen.notice == (kind == commands::SecretKind::Password
                                     ? commands::PASSWORD_OVERRIDE_NOTICE
                                     : commands::TOKEN_OVERRIDE_NOTICE));
  } else {
    FUZZ_CHECK(chosen.notice.empty());
  }
}

void check_warning(const std::string& url_server, const std::string& server,
                   commands::ServerUse use) {
  const std::string warning = commands::server_mismatch_warning(url_server, server, use);
  if (text::without_trailing_slashes(url_server) == text::without_trailing_slashes(server)) {
    FUZZ_CHECK(warning.empty());
    return;
  }
  FUZZ_CHECK(warning.find("URL contains server '" + url_server + "' but using --server value '" +
                          server + "'\n") != std::string::npos);
  FUZZ_CHECK(warning.ends_with(": " + server + "\n\n"));
  FUZZ_CHECK(warning.starts_with(use == commands::ServerUse::DeleteNote ? "Warning" : "\u26a0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::variant<NoteReference, ReferenceError> read = commands::parse_note_reference(text);
  const auto* reference = std::get_if<NoteReference>(&read);
  if (reference != nullptr) {
    check_reference(text, *reference);
  } else {
    FUZZ_CHECK(text.substr(0, text.find('#')).find("://") != std::string_view::npos);
    check_failure(std::get<ReferenceError>(read));
  }

  // The fragment helpers, on the fragment read above or on the whole text;
  // the text after the first line feed serves as the option's value and as
  // the --server text.
  const std::optional<secret::Text> fragment =
      reference != nullptr ? reference->fragment : std::optional<secret::Text>(text);
  const std::size_t line_feed = text.find('\n');
  const std::optional<secret::Text> given =
      line_feed == std::string_view::npos ? std::nullopt
                                          : std::optional<secret::Text>(text.substr(line_feed + 1));
  if (fragment) {
    check_token(*fragment);
  }
  const std::optional<secret::Text> token =
      fragment ? commands::token_from_fragment(*fragment) : std::nullopt;
  check_choice(given, fragment, commands::SecretKind::Password);
  check_choice(given, token, commands::SecretKind::DeletionToken);

  const std::string server(given ? given->view() : std::string_view());
  const std::string url_server = reference != nullptr && reference->url_server
                                     ? *reference->url_server
                                     : std::string(text.substr(0, line_feed));
  for (const commands::ServerUse use :
       {commands::ServerUse::FetchNote, commands::ServerUse::DeleteNote,
        commands::ServerUse::SubmitReport}) {
    check_warning(url_server, server, use);
  }
  return 0;
}
