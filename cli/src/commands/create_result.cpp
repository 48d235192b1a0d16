/*
 * Turns a created note into the text or JSON that the command prints. Both renderers get their
 * URLs from build_urls, which extends share_url's result when there is a deletion token. They
 * differ in when they escape for a terminal: the text form escapes the note ID and token before
 * the URLs are built, the JSON form escapes the finished document.
 */
#include "commands/create_result.hpp"

#include <utility>
#include <vector>

#include "models/json.hpp"
#include "text/text.hpp"

namespace commands::create {

namespace {

struct NoteUrls {
  secret::Text share;
  std::optional<secret::Text> delete_access;
};

// delete_access is set exactly when there is a token, and render_json relies on this when it
// dereferences it. With ID "abc", password "pw" and token "tok", share ends in "/view/abc#pw" and
// delete_access in "/view/abc#pw||tok".
NoteUrls build_urls(std::string_view server, std::string_view note_id, std::string_view password,
                    const std::optional<secret::Text>& token) {
  NoteUrls urls{share_url(server, note_id, password), std::nullopt};
  if (token) {
    urls.delete_access = urls.share + "||";
    *urls.delete_access += *token;
  }
  return urls;
}

// DEL and the C1 controls inside the JSON strings as \u escapes: the same
// JSON value, but harmless for a terminal.
secret::Text json_for_terminal(std::string_view json) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  secret::Text out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (const std::optional<unsigned char> control = text::del_or_c1_at(json, i)) {
      out += "\\u00";
      out += HEX_DIGITS[*control >> 4];
      out += HEX_DIGITS[*control & 0xf];
      i += *control == 0x7f ? 0 : 1;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace

// The URL starts from the --server text without its trailing "/", so that its
// path begins with "/view/" and reads back to the same note ID.
secret::Text share_url(std::string_view server, std::string_view note_id,
                       std::string_view password) {
  secret::Text url;
  url += text::without_trailing_slashes(server);
  url += "/view/";
  url += note_id;
  url += '#';
  url += password;
  return url;
}

secret::Text render_text(std::string_view server, const CreatedNote& note, bool for_terminal) {
  const std::string note_id = for_terminal ? text::escape_controls(note.note_id) : note.note_id;
  std::optional<secret::Text> token;
  if (note.deletion_token) {
    // The escaped token replaces the raw one for both its own line and the URL, so the two always
    // show the same text.
    token =
        for_terminal ? text::escape_secret_controls(*note.deletion_token) : *note.deletion_token;
  }
  const NoteUrls urls = build_urls(server, note_id, note.password, token);

  secret::Text out;
  out += "Note created successfully!\n\n";
  out += "Note ID: ";
  out += note_id;
  out += "\nPassword: ";
  out += note.password;
  out += "\n";
  if (token) {
    out += "Deletion Token: ";
    out += *token;
    out += "\n";
  }
  out += "\nShare this URL:\n";
  out += urls.share;
  out += "\n";
  if (urls.delete_access) {
    out += "\nURL with delete access:\n";
    out += *urls.delete_access;
    out += "\n";
  }
  out += "\nIMPORTANT: The password is embedded in the URL fragment (after #)\n";
  out += "           Save it securely - it cannot be recovered!\n";
  return out;
}

secret::Text render_json(std::string_view server, const CreatedNote& note, bool for_terminal) {
  // The URLs are built from the raw values, because to_pretty_json does the JSON escaping;
  // escaping them here as render_text does would change the values a JSON reader gets back.
  const NoteUrls urls = build_urls(server, note.note_id, note.password, note.deletion_token);
  models::PrettyMembers members;
  // The members are added in alphabetical order of their keys, and the two deletion members are
  // left out altogether, not written as null, when there is no token.
  if (note.deletion_token) {
    members.emplace_back("delete_url", *urls.delete_access);
    members.emplace_back("deletion_token", *note.deletion_token);
  }
  members.emplace_back("id", note.note_id);
  members.emplace_back("password", note.password);
  members.emplace_back("url", urls.share);
  secret::Text out = models::to_pretty_json(members);
  if (for_terminal) {
    return json_for_terminal(out);
  }
  return out;
}

}  // namespace commands::create
