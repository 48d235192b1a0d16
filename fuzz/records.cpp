// The JSON reader of the replies: every entry point for every record that is
// read (from_json, from_json_in_place, and for notes from_json_in_place into
// NoteResponseInPlace).
//
// Properties: reading from a view of the body and reading in place in a frame
// around it agree on the record or on the failure, and a NoteResponseInPlace
// views the same encrypted_content text, inside the frame; every failure ends
// with " at line L column C" for a line and a column within the body (or just
// past its end); every text of a record that was read is valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "check.hpp"
#include "json_checks.hpp"
#include "models/json.hpp"
#include "text/text.hpp"

namespace {

void check_text(std::string_view text) {
  FUZZ_CHECK(text::is_valid_utf8(text));
}
template <typename Text>
void check_text(const std::optional<Text>& text) {
  FUZZ_CHECK(!text || text::is_valid_utf8(*text));
}

void check_texts(const models::CreateNoteResponse& record) {
  check_text(record.id);
  check_text(record.deletion_token);
}
void check_texts(const models::NoteResponse& record) {
  check_text(record.id);
  check_text(record.encrypted_content);
  check_text(record.salt);
  check_text(record.nonce);
  check_text(record.image_token);
}
void check_texts(const models::AbuseReportResponse& record) {
  check_text(record.id);
  check_text(record.message);
}
void check_texts(const models::ContactResponse& record) {
  check_text(record.message);
}
void check_texts(const models::ApiError& record) {
  check_text(record.error);
  check_text(record.code);
}

template <typename Record>
void check_same(const models::ReadResult<Record>& a, const models::ReadResult<Record>& b) {
  FUZZ_CHECK(a.index() == b.index());
  if (const auto* record = std::get_if<Record>(&a)) {
    FUZZ_CHECK(*record == std::get<Record>(b));
  } else {
    FUZZ_CHECK(std::get<models::ReadError>(a).description ==
               std::get<models::ReadError>(b).description);
  }
}

template <typename Record>
void check_record(std::string_view body) {
  const models::ReadResult<Record> copied = models::from_json<Record>(body);
  if (const auto* record = std::get_if<Record>(&copied)) {
    check_texts(*record);
  } else {
    fuzz::check_position(std::get<models::ReadError>(copied).description, body);
  }

  check_same(copied, models::from_json_in_place<Record>(fuzz::frame_around(body)));
}

// The NoteResponse that holds copies of a NoteResponseInPlace's fields.
models::NoteResponse owned(const models::NoteResponseInPlace& note) {
  return {.id = note.id,
          .encrypted_content = std::string(note.encrypted_content.view()),
          .salt = note.salt,
          .nonce = note.nonce,
          .content_type = note.content_type,
          .created_at = note.created_at,
          .expires_at = note.expires_at,
          .view_count = note.view_count,
          .max_views = note.max_views,
          .image_token = note.image_token,
          .image_token_expires = note.image_token_expires,
          .deletable = note.deletable};
}

// A note read in place: the same record as from_json, its encrypted_content
// left in the frame instead of copied.
void check_note_in_place(std::string_view body) {
  const models::ReadResult<models::NoteResponse> copied =
      models::from_json<models::NoteResponse>(body);
  const std::span<char> frame = fuzz::frame_around(body);
  const auto in_place = models::from_json_in_place<models::NoteResponseInPlace>(frame);
  FUZZ_CHECK(copied.index() == in_place.index());
  if (const auto* note = std::get_if<models::NoteResponse>(&copied)) {
    const auto& read = std::get<models::NoteResponseInPlace>(in_place);
    const std::span<char> text = read.encrypted_content.chars;
    FUZZ_CHECK(text.data() >= frame.data() &&
               text.data() + text.size() <= frame.data() + frame.size());
    FUZZ_CHECK(owned(read) == *note);
  } else {
    FUZZ_CHECK(std::get<models::ReadError>(copied).description ==
               std::get<models::ReadError>(in_place).description);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  check_record<models::CreateNoteResponse>(body);
  check_record<models::NoteResponse>(body);
  check_record<models::AbuseReportResponse>(body);
  check_record<models::ContactResponse>(body);
  check_record<models::ApiError>(body);
  check_note_in_place(body);
  return 0;
}
