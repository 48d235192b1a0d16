// The records exchanged with the service as JSON bodies.
//
// Each record is a plain value type that owns its texts and lists, except
// NoteResponseInPlace, whose content text stays in the buffer it was read
// from. Fields are declared in the order in which a written record puts its
// keys; the JSON key of every field is the field's name. Texts are UTF-8; the
// ones that carry a secret (a deletion token, a description with the note's
// password) are secret::Text. Reading and writing are in models/json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/secret.hpp"

namespace models {

// The kind of text that a note holds, carried as "markdown" or "plaintext".
enum class ContentType { Markdown, Plaintext };

// The name that carries `type` on the wire: "markdown" or "plaintext".
std::string_view content_type_name(ContentType type);

// Request body of creating a note (written).
struct CreateNoteRequest {
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
  ContentType content_type;
  std::optional<std::uint32_t> expires_in_days;  // absent: the note never expires
  std::optional<std::int32_t> max_views;         // absent: unlimited views

  friend bool operator==(const CreateNoteRequest&, const CreateNoteRequest&) = default;
};

// Success reply of creating a note (read).
struct CreateNoteResponse {
  std::string id;
  std::optional<secret::Text> deletion_token;

  friend bool operator==(const CreateNoteResponse&, const CreateNoteResponse&) = default;
};

// Success reply of fetching a note (read).
struct NoteResponse {
  std::string id;
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
  ContentType content_type;
  std::int64_t created_at;
  std::optional<std::int64_t> expires_at;
  std::int32_t view_count;
  std::optional<std::int32_t> max_views;
  std::string image_token;
  std::int64_t image_token_expires;
  bool deletable;

  friend bool operator==(const NoteResponse&, const NoteResponse&) = default;
};

// A text field read in place (models::from_json_in_place): the characters
// of the JSON string inside the buffer that holds the body, its escapes
// resolved there (resolving escapes never lengthens a text). Valid while that
// buffer is; it owns nothing.
struct TextInPlace {
  std::span<char> chars;

  std::string_view view() const { return {chars.data(), chars.size()}; }
};

// NoteResponse as read in place: the same fields, but encrypted_content, most
// of a large reply, is left in the reply's buffer rather than copied out.
struct NoteResponseInPlace {
  std::string id;
  TextInPlace encrypted_content;
  std::string salt;
  std::string nonce;
  ContentType content_type;
  std::int64_t created_at;
  std::optional<std::int64_t> expires_at;
  std::int32_t view_count;
  std::optional<std::int32_t> max_views;
  std::string image_token;
  std::int64_t image_token_expires;
  bool deletable;
};

// Request body of deleting a note (written).
struct DeleteNoteRequest {
  secret::Text deletion_token;

  friend bool operator==(const DeleteNoteRequest&, const DeleteNoteRequest&) = default;
};

// Request body of an abuse report (written). A note password reaches the
// service only inside `description`.
struct AbuseReportRequest {
  std::vector<std::string> note_ids;
  std::string reason;
  std::optional<secret::Text> description;
  std::optional<std::string> reporter_email;

  friend bool operator==(const AbuseReportRequest&, const AbuseReportRequest&) = default;
};

// Success reply of an abuse report (read).
struct AbuseReportResponse {
  std::string id;
  std::string message;

  friend bool operator==(const AbuseReportResponse&, const AbuseReportResponse&) = default;
};

// Request body of a contact message (written).
struct ContactRequest {
  std::string name;
  std::string email;
  std::string subject;
  std::string message;

  friend bool operator==(const ContactRequest&, const ContactRequest&) = default;
};

// Success reply of a contact message (read).
struct ContactResponse {
  std::string message;

  friend bool operator==(const ContactResponse&, const ContactResponse&) = default;
};

// Error reply of every operation (read). Only `error` is meant to be shown.
struct ApiError {
  std::string error;
  std::string code;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace models
