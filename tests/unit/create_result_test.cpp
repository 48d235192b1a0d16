/*
 * Compares both printed forms of a created note, plain text and JSON, with complete expected
 * strings. One table drives the two renderers with the same server, note and terminal flag, so a
 * row shows how the forms differ for one input. The rows vary the presence of a deletion token,
 * slashes at the end of the server address, and control characters with and without a terminal.
 */
#include "commands/create_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using commands::create::CreatedNote;

// Closes the text form whether or not there is a token; the JSON form has no counterpart.
const std::string TEXT_FOOTER =
    "\nIMPORTANT: The password is embedded in the URL fragment (after #)\n"
    "           Save it securely - it cannot be recovered!\n";

// `text` and `json` hold whole outputs, so a moved blank line, a different key order or a lost
// final newline fails the row.
struct Case {
  std::string name;
  std::string server;
  CreatedNote note;
  bool for_terminal;
  std::string text;
  std::string json;
};

TEST(CreateResult, TextAndJsonForms) {
  const std::vector<Case> cases = {
      {"with token, server's trailing slashes dropped",
       "https://q.example//",
       {"abc", "pw", "tok"},
       false,
       "Note created successfully!\n\nNote ID: abc\nPassword: pw\nDeletion Token: tok\n"
       "\nShare this URL:\nhttps://q.example/view/abc#pw\n"
       "\nURL with delete access:\nhttps://q.example/view/abc#pw||tok\n" +
           TEXT_FOOTER,
       "{\n  \"delete_url\": \"https://q.example/view/abc#pw||tok\",\n"
       "  \"deletion_token\": \"tok\",\n  \"id\": \"abc\",\n  \"password\": \"pw\",\n"
       "  \"url\": \"https://q.example/view/abc#pw\"\n}\n"},
      {"without token",
       "http://127.0.0.1:8080",
       {"n1", "secret", std::nullopt},
       false,
       "Note created successfully!\n\nNote ID: n1\nPassword: secret\n"
       "\nShare this URL:\nhttp://127.0.0.1:8080/view/n1#secret\n" +
           TEXT_FOOTER,
       "{\n  \"id\": \"n1\",\n  \"password\": \"secret\",\n"
       "  \"url\": \"http://127.0.0.1:8080/view/n1#secret\"\n}\n"},
      {"service texts with controls, not on a terminal: kept",
       "https://q.example",
       {"a\x1b\x7f", "pw", "t\xc2\x9b"},
       false,
       "Note created successfully!\n\nNote ID: a\x1b\x7f\nPassword: pw\n"
       "Deletion Token: t\xc2\x9b\n"
       "\nShare this URL:\nhttps://q.example/view/a\x1b\x7f#pw\n"
       "\nURL with delete access:\nhttps://q.example/view/a\x1b\x7f#pw||t\xc2\x9b\n" +
           TEXT_FOOTER,
       "{\n  \"delete_url\": \"https://q.example/view/a\\u001b\x7f#pw||t\xc2\x9b\",\n"
       "  \"deletion_token\": \"t\xc2\x9b\",\n  \"id\": \"a\\u001b\x7f\",\n"
       "  \"password\": \"pw\",\n  \"url\": \"https://q.example/view/a\\u001b\x7f#pw\"\n}\n"},
      {"service texts with controls, on a terminal: escaped",
       "https://q.example",
       {"a\x1b\x7f", "pw", "t\xc2\x9b"},
       true,
       "Note created successfully!\n\nNote ID: a\\x1b\\x7f\nPassword: pw\n"
       "Deletion Token: t\\x9b\n"
       "\nShare this URL:\nhttps://q.example/view/a\\x1b\\x7f#pw\n"
       "\nURL with delete access:\nhttps://q.example/view/a\\x1b\\x7f#pw||t\\x9b\n" +
           TEXT_FOOTER,
       "{\n  \"delete_url\": \"https://q.example/view/a\\u001b\\u007f#pw||t\\u009b\",\n"
       "  \"deletion_token\": \"t\\u009b\",\n  \"id\": \"a\\u001b\\u007f\",\n"
       "  \"password\": \"pw\",\n  \"url\": \"https://q.example/view/a\\u001b\\u007f#pw\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a terminal the byte 0x1b becomes the four characters \x1b, and U+009B, stored as c2 9b,
    // becomes \x9b.
    EXPECT_EQ(commands::create::render_text(c.server, c.note, c.for_terminal), c.text);
    EXPECT_EQ(commands::create::render_json(c.server, c.note, c.for_terminal), c.json);
  }
}

}  // namespace
