#include "note_reference.hpp"

#include <variant>

#include "../output/output.hpp"
#include "url/url.hpp"

namespace commands {

namespace {

constexpr std::string_view kViewPrefix = "/view/";

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}

// The note ID in a URL path: what remains after every leading "/view/"
// and then every leading "/". Later segments and a trailing "/" stay.
std::string note_id_from_path(std::string_view path) {
  while (path.substr(0, kViewPrefix.size()) == kViewPrefix) {
    path.remove_prefix(kViewPrefix.size());
  }
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return std::string(path);
}

ErrorChain url_parse_failure(url::ParseError error, ReferenceCommand command) {
  std::string text(url::describe(error));
  if (command == ReferenceCommand::Report) {
    return ErrorChain(std::move(text));
  }
  return ErrorChain("Invalid URL format", {std::move(text)});
}

}  // namespace

Result<NoteReference> parse_note_reference(std::string_view text, ReferenceCommand command) {
  NoteReference reference;
  std::string_view base = text;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    base = text.substr(0, hash);
    reference.fragment = std::string(text.substr(hash + 1));
  }
  if (base.find("://") == std::string_view::npos) {
    reference.note_id = std::string(base);
    return reference;
  }
  const std::variant<url::Url, url::ParseError> parsed = url::parse(base);
  if (const auto* error = std::get_if<url::ParseError>(&parsed)) {
    return url_parse_failure(*error, command);
  }
  const url::Url& note_url = std::get<url::Url>(parsed);
  reference.note_id = note_id_from_path(note_url.pathname());
  if (reference.note_id.empty()) {
    return ErrorChain("Could not extract note ID from URL");
  }
  reference.url_server = note_url.origin();
  return reference;
}

std::optional<std::string> token_from_fragment(std::string_view fragment) {
  const std::size_t separator = fragment.find("||");
  if (separator == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = fragment.substr(separator + 2);
  return std::string(rest.substr(0, rest.find("||")));
}

std::string server_mismatch_warning(const std::string& url_server, const std::string& server,
                                    ReferenceCommand command) {
  if (without_trailing_slashes(url_server) == without_trailing_slashes(server)) {
    return std::string();
  }
  // U+26A0 WARNING SIGN and U+FE0F VARIATION SELECTOR-16, then two spaces.
  static constexpr std::string_view kSign = "\u26A0\uFE0F  ";
  std::string out;
  if (command != ReferenceCommand::Delete) {
    out += kSign;
  }
  out += "Warning: URL contains server '" + url_server + "' but using --server value '" + server +
         "'\n";
  switch (command) {
    case ReferenceCommand::View:
      out += "   The note will be fetched from: ";
      break;
    case ReferenceCommand::Delete:
      out += "   The note will be deleted from: ";
      break;
    case ReferenceCommand::Report:
      out += "   The report will be submitted to: ";
      break;
  }
  out += server + "\n\n";
  return out;
}

Result<bool> warn_server_mismatch(const std::string& url_server, const std::string& server,
                                  ReferenceCommand command) {
  const std::string warning = server_mismatch_warning(url_server, server, command);
  if (warning.empty()) {
    return false;
  }
  if (Status written = output::write_stderr(warning); !written) {
    return std::move(written).error();
  }
  return true;
}

}  // namespace commands
