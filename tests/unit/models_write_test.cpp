/*
 * Pins the exact bytes that the JSON writers of the models produce, for compact request records,
 * single escaped strings, the indented member list and the content type names. The tests compare
 * whole outputs, so a change in key order, spacing, null handling or escaping makes one fail.
 * Records and strings come from tables of named cases, and the name is printed with a mismatch.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/json.hpp"

namespace {

using models::AbuseReportRequest;
using models::ContactRequest;
using models::ContentType;
using models::CreateNoteRequest;
using models::DeleteNoteRequest;

// The writer has already run when the table is built: written holds its finished output as
// secret::Text, and the loop only compares it.
struct WriteCase {
  const char* name;
  secret::Text written;
  std::string expected;
};

// An absent optional is written as null and its key stays, while an empty string stays "" and an
// empty list []. The number cases reach 4294967295 for the expiry and -2147483648 for the view
// limit, so the first must be handled as unsigned and the second as signed.
TEST(ModelsWrite, RecordsAreCompactWithKeysInDeclarationOrder) {
  const std::vector<WriteCase> cases = {
      {"no expiry, view limit 3",
       models::to_json(CreateNoteRequest{"Y2lwaGVy", "c2FsdA==", "bm9uY2U=", ContentType::Markdown,
                                         std::nullopt, 3}),
       R"({"encrypted_content":"Y2lwaGVy","salt":"c2FsdA==","nonce":"bm9uY2U=",)"
       R"("content_type":"markdown","expires_in_days":null,"max_views":3})"},
      {"limits of the integer widths",
       models::to_json(CreateNoteRequest{"", "", "", ContentType::Plaintext, 4294967295u, -1}),
       R"({"encrypted_content":"","salt":"","nonce":"","content_type":"plaintext",)"
       R"("expires_in_days":4294967295,"max_views":-1})"},
      {"smallest view limit and zero expiry",
       models::to_json(CreateNoteRequest{"a", "b", "c", ContentType::Markdown, 0u, INT32_MIN}),
       R"({"encrypted_content":"a","salt":"b","nonce":"c","content_type":"markdown",)"
       R"("expires_in_days":0,"max_views":-2147483648})"},
      {"both optionals absent",
       models::to_json(
           CreateNoteRequest{"a", "b", "c", ContentType::Plaintext, std::nullopt, std::nullopt}),
       R"({"encrypted_content":"a","salt":"b","nonce":"c","content_type":"plaintext",)"
       R"("expires_in_days":null,"max_views":null})"},
      {"delete", models::to_json(DeleteNoteRequest{"tok\"en"}), R"({"deletion_token":"tok\"en"})"},
      {"report without description and e-mail",
       models::to_json(AbuseReportRequest{{"n1", "n2"}, "spam", std::nullopt, std::nullopt}),
       R"({"note_ids":["n1","n2"],"reason":"spam","description":null,"reporter_email":null})"},
      {"report with everything",
       models::to_json(AbuseReportRequest{{"n1"}, "other", "Password: p#w||x", "a@b.c"}),
       R"({"note_ids":["n1"],"reason":"other","description":"Password: p#w||x",)"
       R"("reporter_email":"a@b.c"})"},
      {"report without note IDs and with empty texts",
       models::to_json(AbuseReportRequest{{}, "", "", ""}),
       R"({"note_ids":[],"reason":"","description":"","reporter_email":""})"},
      {"contact", models::to_json(ContactRequest{"N", "e@x", "S", "line1\nline2"}),
       R"({"name":"N","email":"e@x","subject":"S","message":"line1\nline2"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected) << c.name;
  }
}

TEST(ModelsWrite, StringsEscapeOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"quote, line feed, tab, U+001F", "a\"b\nc\td\x1F", R"("a\"b\nc\td\u001f")"},
      {"the two-character escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other control characters in lower-case hex", std::string("\x00\x01\x0B\x0E\x1A", 5),
       R"("\u0000\u0001\u000b\u000e\u001a")"},
      {"solidus, U+007F and non-ASCII stay raw", "/\x7F\xC3\xA9\xF0\x9F\x98\x80",
       "\"/\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
      {"space and printable ASCII stay raw", " ~'<>&", "\" ~'<>&\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    // The prefix proves that the writer appends: what the buffer held before must survive. The
    // empty text therefore gives prefix:"".
    std::string out = "prefix:";
    models::append_json_string(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.expected) << c.name;
  }
}

TEST(ModelsWrite, PrettyFormHasTwoSpaceMembersAndFinalLineFeed) {
  using Members = models::PrettyMembers;
  EXPECT_EQ(models::to_pretty_json(Members{{"delete_url", "https://q.example/view/ab#pw||tok"},
                                           {"deletion_token", "tok"},
                                           {"id", "ab"},
                                           {"password", "p\"w\\"},
                                           {"url", "https://q.example/view/ab#p\tw"}}),
            "{\n"
            "  \"delete_url\": \"https://q.example/view/ab#pw||tok\",\n"
            "  \"deletion_token\": \"tok\",\n"
            "  \"id\": \"ab\",\n"
            "  \"password\": \"p\\\"w\\\\\",\n"
            "  \"url\": \"https://q.example/view/ab#p\\tw\"\n"
            "}\n");
  EXPECT_EQ(models::to_pretty_json(Members{{"id", "\xC3\xA9\x01"}}),
            "{\n  \"id\": \"\xC3\xA9\\u0001\"\n}\n");
  // Without members the braces close on the same line, but the final line feed remains.
  EXPECT_EQ(models::to_pretty_json(Members{}), "{}\n");
}

TEST(ModelsWrite, ContentTypeNames) {
  EXPECT_EQ(models::content_type_name(ContentType::Markdown), "markdown");
  EXPECT_EQ(models::content_type_name(ContentType::Plaintext), "plaintext");
}

}  // namespace
