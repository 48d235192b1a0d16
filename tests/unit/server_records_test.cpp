// The records in the service's direction: request bodies read as strictly
// as the client reads replies, and replies written so that the client's
// reader reads them back.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "admin.hpp"
#include "models/json.hpp"

namespace {

// Checks the JSON reader and writer of the records against each other and against exact texts,
// then the lines that the admin commands print. The helper reads a body as the given record and
// gives the reader's description of the failure, or "" when the body was read, so an empty
// expectation in the tables means that the body must be accepted. Positions in the failures count
// lines and columns from 1.
template <typename Record>
std::string failure_of(std::string_view body) {
  auto read = models::from_json<Record>(body);
  if (auto* error = std::get_if<models::ReadError>(&read)) {
    return error->description;
  }
  return "";
}

TEST(ServerRecordsTest, RequestsReadBack) {
  // 4294967295 is the largest unsigned 32-bit number. The reader takes max_views of -1 as well,
  // since it checks only the type; the range is refused later by the route that creates notes.
  const models::CreateNoteRequest note{"c",         "s", "n", models::ContentType::Plaintext,
                                       4294967295u, -1};
  auto read_note = models::from_json<models::CreateNoteRequest>(models::to_json(note));
  ASSERT_TRUE(std::holds_alternative<models::CreateNoteRequest>(read_note));
  EXPECT_EQ(std::get<models::CreateNoteRequest>(read_note), note);

  // The quote in the second id has to be escaped on writing and restored on reading, and the
  // absent address has to come back as absent, not as an empty text.
  const models::AbuseReportRequest report{{"a", "b\"c"}, "spam", secret::Text("pw"), std::nullopt};
  auto read_report = models::from_json<models::AbuseReportRequest>(models::to_json(report).view());
  ASSERT_TRUE(std::holds_alternative<models::AbuseReportRequest>(read_report));
  EXPECT_EQ(std::get<models::AbuseReportRequest>(read_report), report);

  // A line break may not stand raw inside a JSON string, so the token comes back equal only if it
  // was escaped.
  const models::DeleteNoteRequest token{secret::Text("t\n")};
  auto read_token = models::from_json<models::DeleteNoteRequest>(models::to_json(token).view());
  ASSERT_TRUE(std::holds_alternative<models::DeleteNoteRequest>(read_token));
  EXPECT_EQ(std::get<models::DeleteNoteRequest>(read_token), token);

  const models::ContactRequest contact{"n", "e", "s", "m\u00e9"};
  auto read_contact = models::from_json<models::ContactRequest>(models::to_json(contact));
  ASSERT_TRUE(std::holds_alternative<models::ContactRequest>(read_contact));
  EXPECT_EQ(std::get<models::ContactRequest>(read_contact), contact);
}

TEST(ServerRecordsTest, RequestsAreReadStrictly) {
  struct Case {
    std::string body;
    std::string failure;
  };
  // A missing field is reported at the closing brace, here column 48, a duplicate at its second
  // key, and a wrong type or range where the value begins. 4294967296 is one more than 32 bits
  // hold. In the last case the unknown key "x" and its nested value are passed over, as is the
  // space after the object; the failure is the letter at column 85.
  const Case notes[] = {
      {R"({"encrypted_content":"c","salt":"s","nonce":"n","content_type":"markdown"})",
       ""},  // the optional keys may be missing
      {R"({"encrypted_content":"c","salt":"s","nonce":"n"})",
       "missing field `content_type` at line 1 column 48"},
      {"{\"encrypted_content\":\"c\",\n\"encrypted_content\":\"d\"}",
       "duplicate field `encrypted_content` at line 2 column 1"},
      {R"({"encrypted_content":null,"salt":"s","nonce":"n","content_type":"markdown"})",
       "invalid type: expected a string, found null at line 1 column 22"},
      {R"({"encrypted_content":"c","salt":"s","nonce":"n","content_type":"markdown",)"
       R"("expires_in_days":4294967296})",
       "invalid value: the number 4294967296 does not fit an unsigned 32-bit integer at line 1 "
       "column 93"},
      {R"({"encrypted_content":"c","salt":"s","nonce":"n","content_type":"markdown","x":[{}]} )"
       R"(x)",
       "trailing characters at line 1 column 85"},
  };
  for (const Case& c : notes) {
    EXPECT_EQ(failure_of<models::CreateNoteRequest>(c.body), c.failure) << c.body;
  }
  EXPECT_EQ(failure_of<models::AbuseReportRequest>(R"({"note_ids":"a","reason":"r"})"),
            "invalid type: expected an array of strings, found a string at line 1 column 13");
  // The position is that of the element and not of the array: the array opens at column 13, "a"
  // takes 14 to 16, the comma 17, and null begins at 18.
  EXPECT_EQ(failure_of<models::AbuseReportRequest>(R"({"note_ids":["a",null],"reason":"r"})"),
            "invalid type: expected a string, found null at line 1 column 18");
  // An empty list is well-formed for the reader; it is the reports route that refuses it.
  EXPECT_EQ(failure_of<models::AbuseReportRequest>(R"({"note_ids":[],"reason":"r"})"), "");
  EXPECT_EQ(failure_of<models::DeleteNoteRequest>("{}"),
            "missing field `deletion_token` at line 1 column 2");
  EXPECT_EQ(failure_of<models::ContactRequest>(""),
            "end of input while parsing a value at line 1 column 1");
}

TEST(ServerRecordsTest, RepliesReadBackByTheClient) {
  const models::NoteResponse note{
      "id", "c",   "s",        "n", models::ContentType::Plaintext, -5, std::nullopt, 2,
      7,    "img", 1700003600, true};
  // Kept in a named variable because the views taken below point into it.
  const secret::Text written = models::to_json(note);
  // The whole text is compared, which fixes the order of the keys and shows that an absent expiry
  // is written as null and not left out.
  EXPECT_EQ(written.view(),
            R"({"id":"id","encrypted_content":"c","salt":"s","nonce":"n",)"
            R"("content_type":"plaintext","created_at":-5,"expires_at":null,"view_count":2,)"
            R"("max_views":7,"image_token":"img","image_token_expires":1700003600,)"
            R"("deletable":true})");
  auto read = models::from_json<models::NoteResponse>(written.view());
  ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(read));
  EXPECT_EQ(std::get<models::NoteResponse>(read), note);

  EXPECT_EQ(models::to_json(models::CreateNoteResponse{"id", secret::Text("tok")}).view(),
            R"({"id":"id","deletion_token":"tok"})");
  EXPECT_EQ(models::to_json(models::AbuseReportResponse{"r", "m"}).view(),
            R"({"id":"r","message":"m"})");
  EXPECT_EQ(models::to_json(models::ContactResponse{"m\"\x01"}).view(),
            R"({"message":"m\"\u0001"})");
  EXPECT_EQ(models::to_json(models::ApiError{"Not found", "NOT_FOUND"}).view(),
            R"({"error":"Not found","code":"NOT_FOUND"})");
}

TEST(ServerAdminTest, OutsideTextsReachTheTerminalEscaped) {
  // The first text holds ESC, the second U+009B as its two UTF-8 bytes; both can begin a terminal
  // control sequence. The literal is split before "31m" because a \x escape takes all the
  // hexadecimal digits that follow and would swallow the 31.
  const store::Report report{"R",
                             {"a", "b"},
                             "spam\x1b[2J",
                             "pw \xc2\x9b"
                             "31m",
                             std::nullopt,
                             1700000000};
  EXPECT_EQ(server::report_line(report),
            R"({"id":"R","note_ids":["a","b"],"reason":"spam\u001b[2J",)"
            R"("description":"pw \u009b31m","reporter_email":null,"created_at":1700000000})"
            "\n");
  // The line break inside the message stays escaped, so one message still prints as one line.
  const store::Message message{"N", "e@x", "S", "line\nnext", 5};
  EXPECT_EQ(server::message_line(message),
            R"({"name":"N","email":"e@x","subject":"S","message":"line\nnext","created_at":5})"
            "\n");
  // The four numbers are given in the order in which they are printed.
  EXPECT_EQ(server::stats_text({1, 2, 3, 4}), "notes: 1\ntombstones: 2\nreports: 3\nmessages: 4\n");
}

}  // namespace
