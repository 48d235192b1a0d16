/*
 * Checks how JSON bodies are read into the response records, and the exact wording and position of
 * each failure. Bodies are put together from key and raw value pairs, or written out, and most
 * pass through read_every_way, which reads them from a view and in place and demands the same
 * outcome. On top of it, read_ok hands back the record and error_of the failure text, with
 * "<read>" standing for success. The tests go from the fields of a note through the smaller
 * records to rules for the whole body: syntax, string validity, nesting and size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "models/json.hpp"

namespace {

using models::AbuseReportResponse;
using models::ApiError;
using models::ContactResponse;
using models::ContentType;
using models::CreateNoteResponse;
using models::NoteResponse;

// Folds both outcomes into one text, so that a success and a failure can be compared with each
// other and with a table entry.
template <typename Record>
std::string description_of(const models::ReadResult<Record>& result) {
  if (const auto* error = std::get_if<models::ReadError>(&result)) {
    return error->description;
  }
  return "<read>";
}

// `body` in a frame for reading it in place, whose free bytes hold garbage.
std::vector<char> frame_around(std::string_view body) {
  // The layout is READ_HEAD free bytes, the body, then READ_TAIL free bytes. They are filled with
  // 0x7f and not zero, so a read that counted on a zeroed head or tail would not pass by luck.
  std::vector<char> frame(models::READ_HEAD + body.size() + models::READ_TAIL, '\x7f');
  std::copy(body.begin(), body.end(), frame.begin() + models::READ_HEAD);
  return frame;
}

// The NoteResponse that holds copies of a NoteResponseInPlace's fields.
NoteResponse owned(const models::NoteResponseInPlace& note) {
  // The content is copied into a string of its own because its view points into the frame, which
  // the caller drops on return.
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

// Reads `body` as a NoteResponseInPlace, whose encrypted_content must lie in
// the frame; the note it gives is copied into a NoteResponse here.
models::ReadResult<NoteResponse> read_note_in_place(std::string_view body) {
  // The frame lives only as long as this call, so whatever is returned must not point into it.
  std::vector<char> frame = frame_around(body);
  auto read = models::from_json_in_place<models::NoteResponseInPlace>(frame);
  if (auto* error = std::get_if<models::ReadError>(&read)) {
    return *error;
  }
  const auto& note = std::get<models::NoteResponseInPlace>(read);
  const std::span<char> text = note.encrypted_content.chars;
  // The two checks bound the text on both sides: it may not start before the frame nor end after
  // it.
  EXPECT_GE(text.data(), frame.data());
  EXPECT_LE(text.data() + text.size(), frame.data() + frame.size());
  return owned(note);
}

// Reads `body` from a view and in place, and a note also as a
// NoteResponseInPlace; all of them must agree, in the record read or in the
// failure and its position.
template <typename Record>
models::ReadResult<Record> read_every_way(std::string_view body) {
  // The read from a view is the reference: the other results are compared with it, and it is the
  // one returned.
  auto viewed = models::from_json<Record>(body);
  std::vector<models::ReadResult<Record>> others;
  // Reading in place may write to the frame, so this read and the one in read_note_in_place each
  // get a fresh copy of the body.
  std::vector<char> frame = frame_around(body);
  others.push_back(models::from_json_in_place<Record>(frame));
  if constexpr (std::is_same_v<Record, NoteResponse>) {
    others.push_back(read_note_in_place(body));
  }
  for (const auto& other : others) {
    // Also catches one way reading and another failing, since "<read>" then meets a failure text.
    // The records themselves can be compared only when both sides hold one, hence the condition
    // below.
    EXPECT_EQ(description_of<Record>(viewed), description_of<Record>(other)) << body;
    if (std::holds_alternative<Record>(viewed) && std::holds_alternative<Record>(other)) {
      EXPECT_TRUE(std::get<Record>(viewed) == std::get<Record>(other)) << body;
    }
  }
  return viewed;
}

// The failure description of reading `body`, or "<read>" when it reads.
template <typename Record>
std::string error_of(std::string_view body) {
  return description_of<Record>(read_every_way<Record>(body));
}

// On a failure the test is marked as failed and an empty record is returned, so the caller's
// comparisons still run instead of std::get throwing.
template <typename Record>
Record read_ok(std::string_view body) {
  auto result = read_every_way<Record>(body);
  if (const auto* error = std::get_if<models::ReadError>(&result)) {
    ADD_FAILURE() << "reading " << body << " failed: " << error->description;
    return Record{};
  }
  return std::get<Record>(std::move(result));
}

// " at line 1 column C" for the first occurrence of `token` in a one-line body.
std::string at(std::string_view body, std::string_view token) {
  // Offsets count from 0 and columns from 1. Only the first occurrence counts, so a token must be
  // long enough not to match earlier in the body. A token that is absent fails the test, and the
  // sum wraps around to column 0.
  const auto offset = body.find(token);
  EXPECT_NE(offset, std::string_view::npos) << token << " not in " << body;
  return " at line 1 column " + std::to_string(offset + 1);
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A body made of the given keys and raw JSON values, in order.
std::string object_of(const Members& members) {
  // Keys and values go in exactly as given, without escaping, and keys may repeat. That lets a
  // test write broken values, escaped keys and duplicates; no members at all give "{}".
  std::string body = "{";
  for (const auto& [key, raw] : members) {
    // The size is above 1 once a member follows the opening brace, so the comma is left out before
    // the first one only.
    body += (body.size() > 1 ? ",\"" : "\"") + key + "\":" + raw;
  }
  return body + "}";
}

// Other code leans on this list: NOTE holds the same values, one test changes members 6 and 8 by
// index, and the duplicate tests rely on which key follows which.
Members note_members() {
  return {{"id", R"("abc")"},
          {"encrypted_content", R"("Y2lwaGVy")"},
          {"salt", R"("c2FsdA==")"},
          {"nonce", R"("bm9uY2U=")"},
          {"content_type", R"("markdown")"},
          {"created_at", "1700000000"},
          {"expires_at", "1700604800"},
          {"view_count", "0"},
          {"max_views", "3"},
          {"image_token", R"("img")"},
          {"image_token_expires", "1700003600"},
          {"deletable", "true"}};
}

// A valid note body with `key` given the raw value `raw` (added if absent).
std::string note_with(const std::string& key, const std::string& raw) {
  // Since raw is pasted in unchanged, it can carry further members: the value "abc","id":"abc" for
  // the key id yields the key twice.
  Members members = note_members();
  bool found = false;
  for (auto& member : members) {
    if (member.first == key) {
      member.second = raw;
      found = true;
    }
  }
  // A key that is not in the list goes to the end, just before the closing brace.
  if (!found) {
    members.emplace_back(key, raw);
  }
  return object_of(members);
}

// The remaining members keep their order; a name that matches no member is ignored.
std::string note_without(const std::vector<std::string>& keys) {
  Members members;
  for (const auto& member : note_members()) {
    if (std::find(keys.begin(), keys.end(), member.first) == keys.end()) {
      members.push_back(member);
    }
  }
  return object_of(members);
}

// The record that note_members() must read into, given by position in the field order of
// NoteResponse. A value changed here has to be changed there as well.
const NoteResponse NOTE{"abc",      "Y2lwaGVy", "c2FsdA==", "bm9uY2U=", ContentType::Markdown,
                        1700000000, 1700604800, 0,          3,          "img",
                        1700003600, true};

TEST(ModelsReadNote, ReadsEveryField) {
  EXPECT_EQ(read_ok<NoteResponse>(object_of(note_members())), NOTE);

  // The keys come in another order, with white space around the object, and the integers sit at
  // the ends of their ranges. The lowest 64-bit value is a case of its own, because its digits
  // without the sign exceed INT64_MAX. The empty image_token counts as present.
  NoteResponse reordered = read_ok<NoteResponse>(
      R"( {"deletable":false,"image_token_expires":-5,"image_token":"",)"
      R"("max_views":null,"view_count":-2147483648,"content_type":"plaintext",)"
      R"("created_at":-9223372036854775808,"nonce":"n","salt":"s",)"
      R"("encrypted_content":"e","id":"i","expires_at":9223372036854775807}
)");
  EXPECT_EQ(reordered, (NoteResponse{"i", "e", "s", "n", ContentType::Plaintext, INT64_MIN,
                                     INT64_MAX, INT32_MIN, std::nullopt, "", -5, false}));
}

TEST(ModelsReadNote, OptionalFieldsNullOrMissingAreAbsent) {
  struct Case {
    std::string body;
    std::optional<std::int32_t> max_views;
  };
  const std::vector<Case> cases = {
      {note_with("expires_at", "null"), 3},
      {object_of([] {
         Members members = note_members();
         // Index 6 is expires_at and index 8 is max_views in note_members().
         members[6].second = "null";
         members[8].second = "null";
         return members;
       }()),
       std::nullopt},
      {note_without({"expires_at", "max_views"}), std::nullopt},
  };
  for (const auto& c : cases) {
    const NoteResponse note = read_ok<NoteResponse>(c.body);
    EXPECT_EQ(note.expires_at, std::nullopt) << c.body;
    EXPECT_EQ(note.max_views, c.max_views) << c.body;
    // A required field is checked too, to show that an absent optional one leaves its neighbours
    // as they were.
    EXPECT_EQ(note.encrypted_content, "Y2lwaGVy") << c.body;
  }
}

TEST(ModelsReadNote, ValuesThatFail) {
  struct Case {
    const char* name;
    std::string body;
    std::string token;  // where the failure must point
    std::string what;
  };
  // A wrong value is reported at its first byte, and the token must not occur earlier in the body.
  // That is why the number 1 is searched as "1}": a bare 1 would match inside created_at. The
  // token null works because the unchanged members contain none. Integers are judged by their
  // spelling, so 1.0 and 1e3 fail although their values are whole, and the range cases lie one
  // step outside the type, such as 2147483648.
  const std::vector<Case> cases = {
      {"view_count with a fraction", note_with("view_count", "1.5"), "1.5",
       "invalid type: expected a signed 32-bit integer, found the number 1.5"},
      {"view_count 1.0", note_with("view_count", "1.0"), "1.0",
       "invalid type: expected a signed 32-bit integer, found the number 1.0"},
      {"view_count with an exponent", note_with("view_count", "1e3"), "1e3",
       "invalid type: expected a signed 32-bit integer, found the number 1e3"},
      {"view_count above i32", note_with("view_count", "2147483648"), "2147483648",
       "invalid value: the number 2147483648 does not fit a signed 32-bit integer"},
      {"max_views below i32", note_with("max_views", "-2147483649"), "-2147483649",
       "invalid value: the number -2147483649 does not fit a signed 32-bit integer"},
      {"created_at above i64", note_with("created_at", "9223372036854775808"),
       "9223372036854775808",
       "invalid value: the number 9223372036854775808 does not fit a signed 64-bit integer"},
      {"expires_at as a string", note_with("expires_at", R"("5")"), R"("5")",
       "invalid type: expected a signed 64-bit integer, found a string"},
      {"created_at null", note_with("created_at", "null"), "null",
       "invalid type: expected a signed 64-bit integer, found null"},
      {"image_token null", note_with("image_token", "null"), "null",
       "invalid type: expected a string, found null"},
      {"image_token_expires null", note_with("image_token_expires", "null"), "null",
       "invalid type: expected a signed 64-bit integer, found null"},
      {"content_type in other letter case", note_with("content_type", R"("Markdown")"),
       R"("Markdown")",
       R"(unknown content type "Markdown", expected the string "markdown" or "plaintext")"},
      {"content_type written as an object", note_with("content_type", R"({"markdown":null})"),
       R"({"markdown")",
       R"(invalid type: expected the string "markdown" or "plaintext", found an object)"},
      {"content_type null", note_with("content_type", "null"), "null",
       R"(invalid type: expected the string "markdown" or "plaintext", found null)"},
      {"deletable as a string", note_with("deletable", R"("true")"), R"("true")",
       "invalid type: expected true or false, found a string"},
      {"deletable as a number", note_with("deletable", "1"), "1}",
       "invalid type: expected true or false, found the number 1"},
      {"id as an array", note_with("id", R"(["abc"])"), R"(["abc"])",
       "invalid type: expected a string, found an array"},
      {"salt as a boolean", note_with("salt", "false"), "false",
       "invalid type: expected a string, found the boolean false"},
      {"malformed literal in a known field", note_with("deletable", "tru"), "tru",
       "invalid literal"},
      {"number with a leading zero", note_with("view_count", "01"), "01", "invalid number"},
      {"number with a plus sign", note_with("view_count", "+1"), "+1", "unexpected character '+'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<NoteResponse>(c.body), c.what + at(c.body, c.token)) << c.name;
  }
}

TEST(ModelsReadNote, IntegersAcceptTheirWholeWidthAndMinusZero) {
  EXPECT_EQ(read_ok<NoteResponse>(note_with("view_count", "2147483647")).view_count, INT32_MAX);
  // Minus zero has no fraction or exponent, so it passes as an integer and gives plain 0.
  EXPECT_EQ(read_ok<NoteResponse>(note_with("view_count", "-0")).view_count, 0);
  EXPECT_EQ(read_ok<NoteResponse>(note_with("max_views", "-2147483648")).max_views, INT32_MIN);
  EXPECT_EQ(read_ok<NoteResponse>(note_with("image_token_expires", "9223372036854775807"))
                .image_token_expires,
            INT64_MAX);
}

TEST(ModelsReadNote, MissingAndDuplicateKeys) {
  // A missing key is only certain once the object closes, so the failure points at the closing
  // brace. The body has no nested object, which makes the first brace found the right one.
  const std::string no_image_token = note_without({"image_token"});
  EXPECT_EQ(error_of<NoteResponse>(no_image_token),
            "missing field `image_token`" + at(no_image_token, "}"));

  // The first missing key in declaration order is named.
  const std::string no_salt_nor_id = note_without({"salt", "id"});
  EXPECT_EQ(error_of<NoteResponse>(no_salt_nor_id), "missing field `id`" + at(no_salt_nor_id, "}"));

  // The body starts with "id":"abc","id":"abc","encrypted_content". The token below runs on into
  // the next key, so it matches the second id and not the first: the failure points at the
  // repeated key.
  const std::string twice = note_with("id", R"("abc","id":"abc")");
  EXPECT_EQ(error_of<NoteResponse>(twice),
            "duplicate field `id`" + at(twice, R"("id":"abc","encrypted)"));

  // An optional key repeated with null is a duplicate as well.
  const std::string optional_twice = note_with("max_views", R"(null,"max_views":null)");
  EXPECT_EQ(error_of<NoteResponse>(optional_twice),
            "duplicate field `max_views`" + at(optional_twice, R"("max_views":null,"image)"));

  // Keys are compared after unescaping, and case-sensitively.
  const std::string escaped_twice = note_with("i\\u0064", R"("x")");
  EXPECT_EQ(error_of<NoteResponse>(escaped_twice),
            "duplicate field `id`" + at(escaped_twice, R"("i\u0064")"));
  // The key ID is unknown, so its number is skipped and not refused as a non-string, and the note
  // stays the same.
  EXPECT_EQ(read_ok<NoteResponse>(note_with("ID", "1")), NOTE);
}

TEST(ModelsReadNote, UnknownKeysAreSkippedWhateverTheirValue) {
  // A skipped value needs correct syntax but no meaning: repeated keys inside it pass, and so do
  // numbers too large for 64 bits or beyond the range of a double.
  const std::vector<std::string> extras = {
      R"({"a":[1,{"b":null,"b":[true,false]}],"c":{}})",
      "[]",
      R"("text with \"escapes\" \u00e9 \ud83d\ude00")",
      "123456789012345678901234567890",
      "-1.5e-400",
      "1E+999",
      "null",
  };
  for (const auto& extra : extras) {
    Members members = note_members();
    // Placed between salt and nonce, and again at the end, so that the skip has to stop exactly
    // where a known key follows and where the object closes.
    members.insert(members.begin() + 3, {"extra", extra});
    members.emplace_back("extra", extra);  // unknown keys may repeat
    EXPECT_EQ(read_ok<NoteResponse>(object_of(members)), NOTE) << extra;
  }
}

// The twelve values stand in field order with fitting types, so the array form is the only thing
// wrong. The failure is reported at the opening bracket.
TEST(ModelsReadNote, RecordAsAnArrayIsRejected) {
  const std::string body =
      R"(["abc","Y2lwaGVy","c2FsdA==","bm9uY2U=","markdown",1,null,0,null,"img",2,true])";
  EXPECT_EQ(error_of<NoteResponse>(body),
            "invalid type: expected an object, found an array at line 1 column 1");
}

TEST(ModelsReadNote, TextsAreUnescaped) {
  // Covers the short escapes, code points of two and three bytes, a surrogate pair and raw UTF-8
  // in one text. The pair d83d de00 gives 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600, which is F0 9F
  // 98 80 in UTF-8.
  const NoteResponse note = read_ok<NoteResponse>(
      note_with("encrypted_content", R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00 raw é")"));
  // The length 9 is given because the last of these characters is a NUL, which would otherwise end
  // the string early.
  EXPECT_EQ(note.encrypted_content, std::string("\"\\/\b\f\n\r\t\0", 9) +
                                        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 raw \xC3\xA9");
  // The name is compared after unescaping: 0074 is the letter t, so this is "plaintext".
  EXPECT_EQ(read_ok<NoteResponse>(note_with("content_type", R"("plain\u0074ext")")).content_type,
            ContentType::Plaintext);
}

// Read in place, encrypted_content stays in the body: its escapes are checked
// as the reader checks every string, and resolved only once the whole body
// has been read, so that a later failure still names its own line.
TEST(ModelsReadNote, EncryptedContentInPlaceIsAsStrict) {
  struct Case {
    std::string raw;
    std::string failure;  // the failure at the first backslash, "" to read
  };
  const std::vector<Case> cases = {
      {R"("a\qb")", "invalid escape in a string"},
      {R"("ab\u12")", "invalid unicode escape in a string"},
      {R"("\ud800x")", "unpaired surrogate in a string"},
      {R"("\udc00")", "unpaired surrogate in a string"},
      {R"("x\ud800\u0041")", "unpaired surrogate in a string"},
      {R"("Y2\/lw\u0061GVy")", ""},
  };
  for (const auto& c : cases) {
    const std::string body = note_with("encrypted_content", c.raw);
    if (c.failure.empty()) {
      EXPECT_EQ(read_ok<NoteResponse>(body).encrypted_content, "Y2/lwaGVy");
    } else {
      const std::size_t backslash = body.find('\\', body.find(c.raw));
      EXPECT_EQ(error_of<NoteResponse>(body),
                c.failure + " at line 1 column " + std::to_string(backslash + 1))
          << c.raw;
    }
  }
  // Escaped line feeds in the content, then a failure three lines further.
  std::string body = note_with("encrypted_content", R"("a\nb\nc\/")");
  // The search for ":0" starts at the view_count key, so that no earlier match is replaced.
  body.replace(body.find(":0", body.find("\"view_count\"")), 2, ":1.5");
  for (const char* key : {"\"salt\"", "\"nonce\"", "\"view_count\""}) {
    body.insert(body.find(key), "\n");
  }
  EXPECT_EQ(error_of<NoteResponse>(body),
            "invalid type: expected a signed 32-bit integer, found the number 1.5 at line 4 "
            "column 14");
}

// A NoteResponseInPlace's encrypted_content is where its text was in the
// body, plain or with its escapes resolved there.
TEST(ModelsReadNote, EncryptedContentInPlaceStaysWhereItWas) {
  // The second spelling takes 15 bytes between its quotes and resolves to 9, so the result fits in
  // the space of the original and can start at the same byte.
  for (const std::string raw : {R"("Y2/lwaGVy")", R"("Y2\/lw\u0061GVy")"}) {
    const std::string body = note_with("encrypted_content", raw);
    std::vector<char> frame = frame_around(body);
    auto read = models::from_json_in_place<models::NoteResponseInPlace>(frame);
    ASSERT_TRUE(std::holds_alternative<models::NoteResponseInPlace>(read)) << raw;
    const models::TextInPlace& text = std::get<models::NoteResponseInPlace>(read).encrypted_content;
    // The offset found is that of the opening quote, and adding 1 steps over it. Here the quote is
    // at offset 32 of the body, so the text starts 33 bytes after the head.
    EXPECT_EQ(text.chars.data(), frame.data() + models::READ_HEAD + body.find(raw) + 1) << raw;
    EXPECT_EQ(text.view(), "Y2/lwaGVy") << raw;
  }
}

TEST(ModelsReadCreateNote, Table) {
  struct Case {
    const char* name;
    std::string body;
    // Holds the record when the body should read, or the full failure text when it should not; the
    // loop below branches on which one is there.
    std::variant<CreateNoteResponse, std::string> expected;
  };
  // Keys inside nested values do not count for the record: the id in x neither fills the field nor
  // makes the outer id a duplicate. A deletion_token of null and a missing one both give an empty
  // optional, yet null still counts as an occurrence when the key comes again.
  const std::vector<Case> cases = {
      {"id and token", R"({"id":"n1","deletion_token":"t"})", CreateNoteResponse{"n1", "t"}},
      {"token null", R"({"id":"n1","deletion_token":null})",
       CreateNoteResponse{"n1", std::nullopt}},
      {"token missing", R"({"id":"n1"})", CreateNoteResponse{"n1", std::nullopt}},
      {"extra nested key", R"({"x":{"id":1},"id":"n1","y":[{"deletion_token":2}]})",
       CreateNoteResponse{"n1", std::nullopt}},
      {"id missing", R"({"deletion_token":"t"})",
       std::string("missing field `id` at line 1 column 22")},
      {"id twice", R"({"id":"a","id":"a"})",
       std::string("duplicate field `id` at line 1 column 11")},
      {"token twice", R"({"deletion_token":null,"id":"a","deletion_token":"t"})",
       std::string("duplicate field `deletion_token` at line 1 column 33")},
      {"token as a number", R"({"id":"a","deletion_token":7})",
       std::string("invalid type: expected a string, found the number 7 at line 1 column 28")},
      {"id null", R"({"id":null})",
       std::string("invalid type: expected a string, found null at line 1 column 7")},
  };
  for (const auto& c : cases) {
    auto result = models::from_json<CreateNoteResponse>(c.body);
    if (const auto* record = std::get_if<CreateNoteResponse>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<CreateNoteResponse>(result)) << c.name;
      EXPECT_EQ(std::get<CreateNoteResponse>(result), *record) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<models::ReadError>(result)) << c.name;
      EXPECT_EQ(std::get<models::ReadError>(result).description, std::get<std::string>(c.expected))
          << c.name;
    }
  }
}

TEST(ModelsReadSmallRecords, Table) {
  // The keys stand in the opposite order to the fields, which shows that they are matched by name.
  EXPECT_EQ(read_ok<AbuseReportResponse>(R"({"message":"Thanks","id":"r1"})"),
            (AbuseReportResponse{"r1", "Thanks"}));
  EXPECT_EQ(error_of<AbuseReportResponse>(R"({"id":"r1"})"),
            "missing field `message` at line 1 column 11");
  EXPECT_EQ(error_of<AbuseReportResponse>(R"({"id":"r1","message":["x"]})"),
            "invalid type: expected a string, found an array at line 1 column 22");

  // This record has no id field, so the number under that key is skipped without a type check.
  EXPECT_EQ(read_ok<ContactResponse>(R"({"message":"Sent","id":5})"), (ContactResponse{"Sent"}));
  EXPECT_EQ(error_of<ContactResponse>("{}"), "missing field `message` at line 1 column 2");
  // With a capital M the key is an unknown one, so the failure is a missing field at the closing
  // brace, column 15.
  EXPECT_EQ(error_of<ContactResponse>(R"({"Message":"x"})"),
            "missing field `message` at line 1 column 15");

  EXPECT_EQ(read_ok<ApiError>(R"({"error":"Note not found","code":"NOT_FOUND"})"),
            (ApiError{"Note not found", "NOT_FOUND"}));
  EXPECT_EQ(error_of<ApiError>(R"({"error":"Note not found"})"),
            "missing field `code` at line 1 column 26");
  // The record is read in body order: code is fine, and the failure points at the null, column 21.
  EXPECT_EQ(error_of<ApiError>(R"({"code":"X","error":null})"),
            "invalid type: expected a string, found null at line 1 column 21");
}

// Rules of the body as a whole, shown with the smallest record.
TEST(ModelsReadBody, SyntaxAndPositions) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // "<read>" when it reads
  };
  // Input that ends too early is reported one past its last byte: {"message": has 11 bytes and
  // gives column 12. An unexpected character is quoted if it is printable ASCII, while the byte
  // order mark, the vertical tab and the no-break space appear as code points. The body with a NUL
  // is built with an explicit length, since a plain literal would end before it. A line feed
  // starts a new line, and columns count from 1 again.
  const std::vector<Case> cases = {
      {"white space around the object", " \t\r\n{\"message\":\"m\"} \n\t", "<read>"},
      {"empty body", "", "end of input while parsing a value at line 1 column 1"},
      {"only white space", " \n ", "end of input while parsing a value at line 2 column 2"},
      {"cut after a key", R"({"message":)",
       "end of input while parsing a value at line 1 column 12"},
      {"cut after a value", R"({"message":"m")",
       "end of input while parsing a value at line 1 column 15"},
      {"cut inside a string", R"({"message":"m)",
       "end of input while parsing a string at line 1 column 14"},
      {"trailing characters", R"({"message":"m"} x)", "trailing characters at line 1 column 17"},
      {"second value", R"({"message":"m"}{})", "trailing characters at line 1 column 16"},
      {"extra closing brace", R"({"message":"m"}})", "trailing characters at line 1 column 16"},
      {"NUL after the object", std::string("{\"message\":\"m\"}\0", 16),
       "trailing characters at line 1 column 16"},
      {"closing bracket first", "]", "unexpected character ']' at line 1 column 1"},
      {"string", R"("message")",
       "invalid type: expected an object, found a string at line 1 column 1"},
      {"number", " 42", "invalid type: expected an object, found the number 42 at line 1 column 2"},
      {"null", "null", "invalid type: expected an object, found null at line 1 column 1"},
      {"comma after last member", R"({"message":"m",})",
       "unexpected character '}' at line 1 column 16"},
      {"missing comma", R"({"message":"m" "x":1})",
       "unexpected character '\"' at line 1 column 16"},
      {"string followed by a colon", R"({"message":"m","x":"y":1})",
       "unexpected character ':' at line 1 column 23"},
      {"string followed by a colon in an array", R"({"message":"m","x":["y":1]})",
       "unexpected character ':' at line 1 column 24"},
      {"missing colon", R"({"message" "m"})", "unexpected character '\"' at line 1 column 12"},
      {"key that is not a string", R"({message:"m"})",
       "unexpected character 'm' at line 1 column 2"},
      {"comma after last element", R"({"message":"m","x":[1,]})",
       "unexpected character ']' at line 1 column 23"},
      {"unclosed array in an unknown value", R"({"message":"m","x":[1})",
       "unexpected character '}' at line 1 column 22"},
      {"NaN", R"({"message":"m","x":NaN})", "unexpected character 'N' at line 1 column 20"},
      {"single quotes", R"({'message':"m"})", "unexpected character ''' at line 1 column 2"},
      {"backslash outside strings", R"({"message":"m","x":\"y"})",
       "unexpected character '\\' at line 1 column 20"},
      {"byte order mark", "\xEF\xBB\xBF{\"message\":\"m\"}",
       "unexpected character U+FEFF at line 1 column 1"},
      {"vertical tab is not white space", "\v{\"message\":\"m\"}",
       "unexpected character U+000B at line 1 column 1"},
      {"no-break space is not white space", "{\"message\":\xC2\xA0\"m\"}",
       "unexpected character U+00A0 at line 1 column 12"},
      {"malformed number in an unknown value", R"({"message":"m","x":-})",
       "invalid number at line 1 column 20"},
      {"malformed literal in an unknown value", R"({"message":"m","x":nul})",
       "invalid literal at line 1 column 20"},
      {"positions count lines", "{\n  \"x\": 1,\n  \"message\": 5\n}",
       "invalid type: expected a string, found the number 5 at line 3 column 14"},
      {"missing field on the last line", "{\n  \"x\": 1\n}\n",
       "missing field `message` at line 3 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<ContactResponse>(c.body), c.expected) << c.name;
  }
}

TEST(ModelsReadBody, StringsMustBeValid) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Faulty bytes are reported where their sequence starts, and a bad escape at its backslash. The
  // same rules hold in unknown keys and values, so skipping does not mean leaving unchecked. The
  // sequence cut short after the closing brace counts as invalid UTF-8, not as trailing
  // characters.
  const std::vector<Case> cases = {
      {"invalid UTF-8 byte", "{\"message\":\"a\xFF\"}", "invalid UTF-8 at line 1 column 14"},
      {"overlong encoding", "{\"message\":\"\xC0\xAF\"}", "invalid UTF-8 at line 1 column 13"},
      {"encoded surrogate", "{\"message\":\"\xED\xA0\x80\"}", "invalid UTF-8 at line 1 column 13"},
      {"truncated sequence at the end", "{\"message\":\"m\"}\xE2\x82",
       "invalid UTF-8 at line 1 column 16"},
      {"invalid UTF-8 in an unknown key", "{\"\xF8\":1,\"message\":\"m\"}",
       "invalid UTF-8 at line 1 column 3"},
      {"raw NUL in a string", std::string("{\"message\":\"\0\"}", 16),
       "control character U+0000 must be escaped in a string at line 1 column 13"},
      {"raw line feed in a string", "{\"message\":\"a\nb\"}",
       "control character U+000A must be escaped in a string at line 1 column 14"},
      {"raw control character in an unknown value", "{\"message\":\"m\",\"x\":\"\x1F\"}",
       "control character U+001F must be escaped in a string at line 1 column 21"},
      {"unknown escape", R"({"message":"a\qb"})", "invalid escape in a string at line 1 column 14"},
      {"short unicode escape", R"({"message":"\u12"})",
       "invalid unicode escape in a string at line 1 column 13"},
      {"lone high surrogate", R"({"message":"\ud800x"})",
       "unpaired surrogate in a string at line 1 column 13"},
      {"lone low surrogate", R"({"message":"\udc00"})",
       "unpaired surrogate in a string at line 1 column 13"},
      {"bad escape in an unknown key", R"({"\x":1,"message":"m"})",
       "invalid escape in a string at line 1 column 3"},
      {"bad escape in an unknown value", R"({"message":"m","x":["\ud800\u0041"]})",
       "unpaired surrogate in a string at line 1 column 22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<ContactResponse>(c.body), c.expected) << c.name;
  }
  // These are valid at the edges: 0x7F needs no escape, unlike the characters below 0x20, and F4
  // 8F BF BF is U+10FFFF, the highest code point.
  EXPECT_EQ(read_ok<ContactResponse>("{\"message\":\"\x7F/\xF4\x8F\xBF\xBF\"}").message,
            "\x7F/\xF4\x8F\xBF\xBF");
}

TEST(ModelsReadBody, NestingOfUnknownValuesIsBounded) {
  // Builds depth arrays inside one another as the value of an unknown key; depth 2 gives [[]].
  const auto nested = [](int depth) {
    return R"({"message":"m","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // At most 128 nested arrays are accepted here, not counting the object around them.
  EXPECT_EQ(error_of<ContactResponse>(nested(128)), "<read>");
  const std::string too_deep = nested(129);
  // The text before the first bracket has 19 characters, so bracket number n is in column 19 + n.
  // The failure names the 129th, the first one over the limit, in column 148.
  EXPECT_EQ(error_of<ContactResponse>(too_deep),
            "nesting too deep at line 1 column " + std::to_string(19 + 129));
  // Far deeper than the limit fails the same way instead of exhausting the stack.
  EXPECT_EQ(error_of<ContactResponse>(nested(200000)).substr(0, 16), "nesting too deep");
}

TEST(ModelsReadBody, LargeContentReadsWhole) {
  // The extra 7 bytes keep the length from being a multiple of a power of two, so an uneven rest
  // has to be read as well.
  std::string content(3 * 1024 * 1024 + 7, 'A');
  // The slashes break up the run of equal letters: if a block of 64 bytes were lost or repeated,
  // those after it would move and the comparison would fail. The step 97 is odd, so they fall on
  // changing offsets within such blocks.
  for (std::size_t i = 0; i < content.size(); i += 97) {
    content[i] = '/';
  }
  const NoteResponse note =
      read_ok<NoteResponse>(note_with("encrypted_content", '"' + content + '"'));
  EXPECT_EQ(note.encrypted_content, content);
  // This field comes after the large one in the body, so it shows that reading went on at the
  // right place.
  EXPECT_EQ(note.image_token, "img");
}

}  // namespace
