// Compact writer for request records (the client's) and reply records (the
// service's), and the two-space pretty form of a flat object of strings.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/json.hpp"

namespace models {
namespace {

// For each byte: 0 when it is written as it is, otherwise the letter of its
// two-character escape, or 'u' for the six-character \u00xx form.
constexpr std::array<char, 256> ESCAPES = [] {
  // Bytes that get no entry stay 0 and are copied through, which covers 0x80 and above, so UTF-8
  // text passes unchanged.
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'u';
  }
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

// The digits are formed in a local buffer and appended as one piece. The longest 64-bit value, the
// minimum with its sign, takes 20 characters, so 24 leave room and the conversion's error code is
// not looked at. to_chars writes no terminator, which is why the length comes from result.ptr.
template <typename Out, typename Integer>
void append_integer(Out& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out += std::string_view(digits, static_cast<std::size_t>(result.ptr - digits));
}

// A JSON string into either output type (std::string, secret::Text).
template <typename Out>
void append_string_to(Out& out, std::string_view text) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  out += '"';
  // Start of the stretch of bytes not yet copied. Plain bytes are appended a stretch at a time,
  // when an escape or the end of the text is reached. For a"b the quote at index 1 flushes a,
  // writes \" and moves run_start to 2; the append after the loop adds b.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char escape = ESCAPES[static_cast<unsigned char>(text[i])];
    if (escape == 0) {
      continue;
    }
    out += text.substr(run_start, i - run_start);
    out += '\\';
    out += escape;
    if (escape == 'u') {
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "00";
      out += HEX_DIGITS[byte >> 4];
      out += HEX_DIGITS[byte & 0xF];
    }
    run_start = i + 1;
  }
  // Copies the stretch behind the last escape, or the whole text if nothing was escaped. An empty
  // text still yields a pair of quotes.
  out += text.substr(run_start);
  out += '"';
}

// An absent value becomes the literal null, so the member stays in the object; zero is a present
// value and is written as 0.
template <typename Out, typename Integer>
void append_optional_integer(Out& out, const std::optional<Integer>& value) {
  if (value) {
    append_integer(out, *value);
  } else {
    out += "null";
  }
}

// Keeps absent and empty apart: no value gives null without quotes, an empty text gives "". The
// overload of append_json_string is picked by the type of `out`.
template <typename Out, typename Text>
void append_optional_string(Out& out, const std::optional<Text>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// Room for the keys and punctuation of a small record, on top of its texts.
constexpr std::size_t RECORD_OVERHEAD = 160;

}  // namespace

std::string_view content_type_name(ContentType type) {
  switch (type) {
    case ContentType::Markdown:
      return "markdown";
    case ContentType::Plaintext:
      return "plaintext";
  }
  // Reached when `type` holds a value outside the two enumerators; it is then named like Markdown.
  return "markdown";
}

void append_json_string(std::string& out, std::string_view text) {
  append_string_to(out, text);
}

void append_json_string(secret::Text& out, std::string_view text) {
  append_string_to(out, text);
}

namespace {

// A CreateNoteRequest from the member after encrypted_content on.
void append_after_encrypted_content(std::string& out, const CreateNoteRequest& record) {
  // The leading comma relies on the caller having just finished the encrypted_content member. This
  // function also writes the object's closing brace, so nothing may be appended after it.
  out += ",\"salt\":";
  append_json_string(out, record.salt);
  out += ",\"nonce\":";
  append_json_string(out, record.nonce);
  out += ",\"content_type\":";
  append_json_string(out, content_type_name(record.content_type));
  out += ",\"expires_in_days\":";
  append_optional_integer(out, record.expires_in_days);
  out += ",\"max_views\":";
  append_optional_integer(out, record.max_views);
  out += '}';
}

// Includes the opening brace, so it has to be the first thing written. Both writers of a
// CreateNoteRequest start from it and share the function above, which keeps their output identical
// around the content.
constexpr std::string_view ENCRYPTED_CONTENT_KEY = "{\"encrypted_content\":";

}  // namespace

std::string to_json(const CreateNoteRequest& record) {
  std::string out;
  // The sum counts unescaped sizes, so escapes may still make the string grow; the reserve saves
  // reallocations and sets no limit.
  out.reserve(record.encrypted_content.size() + record.salt.size() + record.nonce.size() +
              RECORD_OVERHEAD);
  out += ENCRYPTED_CONTENT_KEY;
  append_json_string(out, record.encrypted_content);
  append_after_encrypted_content(out, record);
  return out;
}

// Gives the JSON on either side of the content, for a caller that supplies the content itself. The
// head ends with the opening quote and the tail begins with the closing one, so head + content +
// tail equals to_json(record) as long as the content needs no escaping. record.encrypted_content
// is not read here, and whatever is put between the parts is not escaped.
JsonAroundText to_json_around_encrypted_content(const CreateNoteRequest& record) {
  JsonAroundText parts;
  parts.head = std::string(ENCRYPTED_CONTENT_KEY) + '"';
  parts.tail = "\"";
  append_after_encrypted_content(parts.tail, record);
  return parts;
}

secret::Text to_json(const DeleteNoteRequest& record) {
  secret::Text out;
  out.reserve(record.deletion_token.size() + RECORD_OVERHEAD);
  out += "{\"deletion_token\":";
  append_json_string(out, record.deletion_token);
  out += '}';
  return out;
}

secret::Text to_json(const AbuseReportRequest& record) {
  secret::Text out;
  out += "{\"note_ids\":";
  out += '[';
  // The comma goes before each ID but the first, so one ID gives ["x"] and an empty list gives [].
  for (std::size_t i = 0; i < record.note_ids.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    append_json_string(out, record.note_ids[i]);
  }
  out += ']';
  out += ",\"reason\":";
  append_json_string(out, record.reason);
  out += ",\"description\":";
  append_optional_string(out, record.description);
  out += ",\"reporter_email\":";
  append_optional_string(out, record.reporter_email);
  out += '}';
  return out;
}

std::string to_json(const ContactRequest& record) {
  std::string out;
  out.reserve(record.name.size() + record.email.size() + record.subject.size() +
              record.message.size() + RECORD_OVERHEAD);
  out += "{\"name\":";
  append_json_string(out, record.name);
  out += ",\"email\":";
  append_json_string(out, record.email);
  out += ",\"subject\":";
  append_json_string(out, record.subject);
  out += ",\"message\":";
  append_json_string(out, record.message);
  out += '}';
  return out;
}

secret::Text to_json(const CreateNoteResponse& record) {
  secret::Text out;
  // The token is optional, so its size is taken only when there is one; the member itself is
  // written either way, as null without a token.
  out.reserve(record.id.size() + (record.deletion_token ? record.deletion_token->size() : 0) +
              RECORD_OVERHEAD);
  out += "{\"id\":";
  append_json_string(out, record.id);
  out += ",\"deletion_token\":";
  append_optional_string(out, record.deletion_token);
  out += '}';
  return out;
}

secret::Text to_json(const NoteResponse& record) {
  secret::Text out;
  // Twice the usual allowance, because this record's keys and punctuation alone come to 167
  // characters, before the quotes around its texts and the digits of its numbers.
  out.reserve(record.id.size() + record.encrypted_content.size() + record.salt.size() +
              record.nonce.size() + record.image_token.size() + 2 * RECORD_OVERHEAD);
  out += "{\"id\":";
  append_json_string(out, record.id);
  out += ",\"encrypted_content\":";
  append_json_string(out, record.encrypted_content);
  out += ",\"salt\":";
  append_json_string(out, record.salt);
  out += ",\"nonce\":";
  append_json_string(out, record.nonce);
  out += ",\"content_type\":";
  append_json_string(out, content_type_name(record.content_type));
  out += ",\"created_at\":";
  append_integer(out, record.created_at);
  out += ",\"expires_at\":";
  append_optional_integer(out, record.expires_at);
  out += ",\"view_count\":";
  append_integer(out, record.view_count);
  out += ",\"max_views\":";
  append_optional_integer(out, record.max_views);
  out += ",\"image_token\":";
  append_json_string(out, record.image_token);
  out += ",\"image_token_expires\":";
  append_integer(out, record.image_token_expires);
  out += ",\"deletable\":";
  // Written without quotes, as a JSON boolean.
  out += record.deletable ? "true" : "false";
  out += '}';
  return out;
}

secret::Text to_json(const AbuseReportResponse& record) {
  secret::Text out;
  out += "{\"id\":";
  append_json_string(out, record.id);
  out += ",\"message\":";
  append_json_string(out, record.message);
  out += '}';
  return out;
}

secret::Text to_json(const ContactResponse& record) {
  secret::Text out;
  out += "{\"message\":";
  append_json_string(out, record.message);
  out += '}';
  return out;
}

secret::Text to_json(const ApiError& record) {
  secret::Text out;
  out += "{\"error\":";
  append_json_string(out, record.error);
  out += ",\"code\":";
  append_json_string(out, record.code);
  out += '}';
  return out;
}

// The length is worked out first so that the text can normally be built in one allocation. Members
// keep the order of the list, and names are escaped like values.
secret::Text to_pretty_json(const PrettyMembers& members) {
  // The 4 covers "{\n" and "}\n". A member has 10 fixed characters (indent, four quotes, colon and
  // space, comma and newline), within the 16 allowed, and doubling the sizes leaves room for
  // two-character escapes. One member a with value b reserves 4 + 2 * 2 + 16 = 24 and uses 15.
  // Many six-character escapes can exceed the estimate; the text then grows.
  std::size_t length = 4;
  for (const auto& [name, value] : members) {
    length += 2 * (name.size() + value.size()) + 16;
  }
  secret::Text out;
  out.reserve(length);
  // Without this case an empty object would be spread over two lines.
  if (members.empty()) {
    out += "{}\n";
    return out;
  }
  out += "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    append_json_string(out, members[i].first);
    out += ": ";
    append_json_string(out, members[i].second);
    // JSON allows no comma after the last member, so that one gets just the newline.
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

}  // namespace models
