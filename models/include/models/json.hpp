// Writing request records as compact JSON and reading reply bodies strictly;
// and the other direction for the service: reading request bodies with the
// same strictness and writing reply records with the same writer.
//
// Writing: keys in declaration order, no white space, no final line break;
// an absent optional value is written as null; integers in plain decimal.
// Strings escape only the quotation mark, the reverse solidus and U+0000 to
// U+001F; everything else ("/", U+007F, non-ASCII) is written as its UTF-8
// bytes. Texts handed to the writer must be UTF-8.
//
// Reading: the body must be exactly one JSON object (RFC 8259, UTF-8) with
// optional white space around it. Keys are matched exactly after unescaping;
// a repeated known key, a missing required key, a value of the wrong type, an
// integer with a fraction or exponent or outside the field's width, and
// content_type other than "markdown" or "plaintext" all fail. Unknown keys
// are skipped whatever their (well-formed) value, and may repeat. null is
// accepted only for optional fields, where it means absent. A record written
// as an array, or a content type written as an object, is not accepted.
//
// A failure's description ends with " at line L column C": L and C count from
// 1, C in bytes, and point at the first character of the token at fault (the
// offending value, the repeated key, the closing brace of an object that lacks
// a field, the first trailing character, the invalid byte), or just past the
// last character when the body ends too early. A failed read never yields a
// partial record.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/records.hpp"
#include "support/secret.hpp"

namespace models {

// Compact JSON of a request record. Cannot fail. The bodies that carry a
// secret (a deletion token, a note's password in a description) are
// secret::Text.
std::string to_json(const CreateNoteRequest& record);
secret::Text to_json(const DeleteNoteRequest& record);
secret::Text to_json(const AbuseReportRequest& record);
std::string to_json(const ContactRequest& record);

// Compact JSON of a reply record, as the service writes it. Cannot fail.
// Replies are secret::Text: a created note's reply carries its deletion token,
// and one type holds every reply body.
secret::Text to_json(const CreateNoteResponse& record);
secret::Text to_json(const NoteResponse& record);
secret::Text to_json(const AbuseReportResponse& record);
secret::Text to_json(const ContactResponse& record);
secret::Text to_json(const ApiError& record);

// The compact JSON of `record` in two parts around the characters of its
// encrypted_content string, for a body whose text is written while it is
// sent: `head` ends with the string's opening quotation mark and `tail`
// begins with its closing one; record.encrypted_content is not used. A text
// that needs no escapes (Base64 text needs none) between them gives exactly
// to_json() of the record that holds it.
struct JsonAroundText {
  std::string head;
  std::string tail;
};
JsonAroundText to_json_around_encrypted_content(const CreateNoteRequest& record);

// Appends `text` to `out` as a JSON string, quotation marks included.
void append_json_string(std::string& out, std::string_view text);
void append_json_string(secret::Text& out, std::string_view text);

// The two-space pretty form of an object whose members are all strings, in
// the given order: "{", each member on its own line as two spaces, the name, ": "
// and the value, members separated by "," at the end of the line, "}" on its
// own line, then a line feed. No members give "{}" and a line feed. The
// values may be secrets (note URLs, a password), so the result is one too.
using PrettyMembers = std::vector<std::pair<std::string_view, std::string_view>>;
secret::Text to_pretty_json(const PrettyMembers& members);

// Why a body could not be read.
struct ReadError {
  std::string description;  // ends with " at line L column C"
};

template <typename Record>
using ReadResult = std::variant<Record, ReadError>;

// Reads one record from the complete bytes of a body. Instantiated for the
// replies CreateNoteResponse, NoteResponse, AbuseReportResponse,
// ContactResponse and ApiError, and for the requests that the service reads:
// CreateNoteRequest, DeleteNoteRequest, AbuseReportRequest, ContactRequest.
template <typename Record>
ReadResult<Record> from_json(std::string_view body);

// Reading in place, in the buffer that holds the body, instead of a copy of
// it: for large bodies, which would otherwise be held twice. The buffer is a
// frame of READ_HEAD free bytes, the body, and READ_TAIL free bytes; reading
// writes into the free bytes and, for a record with TextInPlace fields, into
// the body, where those fields' texts stay. Instantiated for the records of
// from_json and for NoteResponseInPlace, which only this reads. Reading is
// exactly as strict as from_json above, failures and their positions
// included.
inline constexpr std::size_t READ_HEAD = 1;
inline constexpr std::size_t READ_TAIL = 1 + 64;
template <typename Record>
ReadResult<Record> from_json_in_place(std::span<char> frame);

}  // namespace models
