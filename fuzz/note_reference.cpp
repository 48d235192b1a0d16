// Note references as view, delete and report read them, and the fragment
// helpers: the deletion token of a fragment and the server warning.
//
// Properties: the fragment is everything after the first "#"; a base without
// "://" is a bare ID taken as it is; a URL gives a non-empty ID from its path
// and its origin as the server; the three commands agree on everything but
// the shape of a URL failure, whose texts are the fixed ones. The token is the
// text after the first "||" up to the next one. The warning is empty exactly
// when the two servers match without their trailing "/" characters, and
// otherwise names both.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "commands/note_reference.hpp"
#include "url/url.hpp"

namespace {

using commands::NoteReference;
using commands::ReferenceCommand;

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

bool is_url_failure(std::string_view text) {
  for (const std::string_view failure : URL_FAILURES) {
    if (text == failure) {
      return true;
    }
  }
  return false;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

void check_failure(const ErrorChain& error, ReferenceCommand command) {
  if (error.message() == NO_ID) {
    FUZZ_CHECK(error.causes().empty());
  } else if (command == ReferenceCommand::Report) {
    FUZZ_CHECK(is_url_failure(error.message()));
    FUZZ_CHECK(error.causes().empty());
  } else {
    FUZZ_CHECK(error.message() == "Invalid URL format");
    FUZZ_CHECK(error.causes().size() == 1);
    FUZZ_CHECK(is_url_failure(error.causes().front()));
  }
}

void check_reference(std::string_view text, const Result<NoteReference>& result) {
  const std::size_t hash = text.find('#');
  const std::string_view base = text.substr(0, hash);
  const bool is_url = base.find("://") != std::string_view::npos;
  if (!result) {
    FUZZ_CHECK(is_url);
    return;
  }
  const NoteReference& reference = result.value();
  if (hash == std::string_view::npos) {
    FUZZ_CHECK(!reference.fragment);
  } else {
    FUZZ_CHECK(reference.fragment && *reference.fragment == text.substr(hash + 1));
  }
  if (!is_url) {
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

bool same_reference(const NoteReference& a, const NoteReference& b) {
  return a.note_id == b.note_id && a.url_server == b.url_server && a.fragment == b.fragment;
}

void check_token(std::string_view fragment) {
  const std::optional<std::string> token = commands::token_from_fragment(fragment);
  const std::size_t separator = fragment.find("||");
  if (separator == std::string_view::npos) {
    FUZZ_CHECK(!token);
    return;
  }
  FUZZ_CHECK(token.has_value());
  FUZZ_CHECK(token->find("||") == std::string::npos);
  const std::string_view after = fragment.substr(separator + 2);
  FUZZ_CHECK(after.starts_with(*token));
  const std::string_view beyond = after.substr(token->size());
  FUZZ_CHECK(beyond.empty() || beyond.starts_with("||"));
}

void check_warning(const std::string& url_server, const std::string& server,
                   ReferenceCommand command) {
  const std::string warning = commands::server_mismatch_warning(url_server, server, command);
  if (without_trailing_slashes(url_server) == without_trailing_slashes(server)) {
    FUZZ_CHECK(warning.empty());
    return;
  }
  FUZZ_CHECK(warning.find("URL contains server '" + url_server + "' but using --server value '" +
                          server + "'\n") != std::string::npos);
  FUZZ_CHECK(warning.ends_with(": " + server + "\n\n"));
  FUZZ_CHECK(warning.starts_with(command == ReferenceCommand::Delete ? "Warning" : "\u26a0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const Result<NoteReference> view = commands::parse_note_reference(text, ReferenceCommand::View);
  const Result<NoteReference> deletion =
      commands::parse_note_reference(text, ReferenceCommand::Delete);
  const Result<NoteReference> report =
      commands::parse_note_reference(text, ReferenceCommand::Report);
  check_reference(text, view);
  check_reference(text, deletion);
  check_reference(text, report);

  FUZZ_CHECK(view.ok() == deletion.ok() && view.ok() == report.ok());
  if (view) {
    FUZZ_CHECK(same_reference(view.value(), deletion.value()));
    FUZZ_CHECK(same_reference(view.value(), report.value()));
  } else {
    check_failure(view.error(), ReferenceCommand::View);
    check_failure(deletion.error(), ReferenceCommand::Delete);
    check_failure(report.error(), ReferenceCommand::Report);
    FUZZ_CHECK(view.error().message() == deletion.error().message());
    FUZZ_CHECK(view.error().causes() == deletion.error().causes());
  }

  // The fragment helpers, on the fragment read above or on the whole text.
  const std::string_view fragment =
      view && view.value().fragment ? std::string_view(*view.value().fragment) : text;
  check_token(fragment);

  // The server check: the URL's origin, or the text before the first line
  // feed, against the text after it.
  const std::size_t line_feed = text.find('\n');
  const std::string server(line_feed == std::string_view::npos ? std::string_view()
                                                               : text.substr(line_feed + 1));
  const std::string url_server = view && view.value().url_server
                                     ? *view.value().url_server
                                     : std::string(text.substr(0, line_feed));
  for (const ReferenceCommand command :
       {ReferenceCommand::View, ReferenceCommand::Delete, ReferenceCommand::Report}) {
    check_warning(url_server, server, command);
  }
  return 0;
}
