#include "commands/create_result.hpp"

#include <utility>
#include <vector>

#include "models/json.hpp"
#include "secret.hpp"
#include "text/text.hpp"

namespace commands::create {

namespace {

struct NoteUrls {
  std::string share;
  std::optional<std::string> delete_access;
};

// The note URLs start from the --server text without its trailing "/", so
// that their path begins with "/view/" and reads back to the same note ID.
NoteUrls build_urls(std::string_view server, const std::string& note_id,
                    const std::string& password, const std::optional<std::string>& token) {
  NoteUrls urls;
  urls.share =
      std::string(text::without_trailing_slashes(server)) + "/view/" + note_id + "#" + password;
  if (token) {
    urls.delete_access = urls.share + "||" + *token;
  }
  return urls;
}

// DEL and the C1 controls inside the JSON strings as \u escapes: the same
// JSON value, but harmless for a terminal.
std::string json_for_terminal(std::string_view json) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string out;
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

std::string render_text(std::string_view server, const CreatedNote& note, bool for_terminal) {
  const std::string note_id = for_terminal ? text::escape_controls(note.note_id) : note.note_id;
  std::optional<std::string> token;
  secret::WipeOnExit wipe_token(token);
  if (note.deletion_token) {
    token = for_terminal ? text::escape_controls(*note.deletion_token) : *note.deletion_token;
  }
  NoteUrls urls = build_urls(server, note_id, note.password, token);
  secret::WipeOnExit wipe_share(urls.share);
  secret::WipeOnExit wipe_delete_access(urls.delete_access);

  std::string out = "Note created successfully!\n\n";
  out += "Note ID: " + note_id + "\n";
  out += "Password: " + note.password + "\n";
  if (token) {
    out += "Deletion Token: " + *token + "\n";
  }
  out += "\nShare this URL:\n" + urls.share + "\n";
  if (urls.delete_access) {
    out += "\nURL with delete access:\n" + *urls.delete_access + "\n";
  }
  out += "\nIMPORTANT: The password is embedded in the URL fragment (after #)\n";
  out += "           Save it securely - it cannot be recovered!\n";
  return out;
}

std::string render_json(std::string_view server, const CreatedNote& note, bool for_terminal) {
  NoteUrls urls = build_urls(server, note.note_id, note.password, note.deletion_token);
  secret::WipeOnExit wipe_share(urls.share);
  secret::WipeOnExit wipe_delete_access(urls.delete_access);
  std::vector<std::pair<std::string, std::string>> members;
  if (note.deletion_token) {
    members.emplace_back("delete_url", *urls.delete_access);
    members.emplace_back("deletion_token", *note.deletion_token);
  }
  members.emplace_back("id", note.note_id);
  members.emplace_back("password", note.password);
  members.emplace_back("url", urls.share);
  std::string out = models::to_pretty_json(members);
  for (auto& member : members) {
    secret::wipe(member.second);
  }
  if (for_terminal) {
    std::string shown = json_for_terminal(out);
    secret::wipe(out);
    return shown;
  }
  return out;
}

}  // namespace commands::create
