/*
 * Checks how a note reference, either a bare ID or a URL, is split into ID, server and fragment,
 * and what is then derived from those parts. The parsing test walks a table whose rows come from
 * three small builders, and renders each refused row's error both with and without a context line.
 * The server test feeds parsed origins into the mismatch check, while the fragment and
 * secret-choice tests call their functions directly with literal values. The tests share no
 * mutable state, so they can run in any order.
 */
#include "commands/note_reference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using commands::ChosenSecret;
using commands::NoteReference;
using commands::ReferenceError;
using commands::SecretKind;
using commands::ServerUse;

// What view and delete (which put "Invalid URL format" over a refused URL)
// and report (which gives the parser's text alone) make of a failed read.
constexpr std::string_view VIEW_AND_DELETE_CONTEXT = "Invalid URL format";

// Expected content of an ErrorChain, compared part by part: the top message, then the causes below
// it in order.
struct Failure {
  std::string message;
  std::vector<std::string> causes;
};

// One reference text and what every command reads from it: either the same
// reference for all three, or an error for view and delete and one for report.
struct ReferenceCase {
  std::string text;
  // Empty marks a row that must be refused. The test branches on this field, so the two failures
  // below are read only when it is empty.
  std::optional<NoteReference> reference;
  Failure view_and_delete_error;
  Failure report_error;
};

// Builds a row that must parse. Both failures stay empty because the test never looks at them for
// such a row. An absent server or fragment is passed as std::nullopt, which is a different
// expectation from an empty string.
ReferenceCase reads(std::string text, std::string id, std::optional<std::string> server,
                    std::optional<secret::Text> fragment) {
  // The braces fill ReferenceCase by position, so the order here must follow the order of its
  // fields.
  return {std::move(text),
          NoteReference{std::move(id), std::move(server), std::move(fragment)},
          {},
          {}};
}

// A URL the parser rejects: view and delete put "Invalid URL format" over the
// parser's text, report gives the parser's text alone.
ReferenceCase bad_url(std::string text, std::string parser_text) {
  // The parser's text lands in two places: as the single cause under the context for view and
  // delete, and as the message itself, with no causes, for report.
  return {std::move(text), std::nullopt, {"Invalid URL format", {parser_text}}, {parser_text, {}}};
}

// A URL without an ID: the same bare message in all three commands.
ReferenceCase no_id(std::string text) {
  // Both failures are equal on purpose: the context that view and delete pass must not show up for
  // this kind of error.
  return {std::move(text),
          std::nullopt,
          {"Could not extract note ID from URL", {}},
          {"Could not extract note ID from URL", {}}};
}

TEST(NoteReference, ParsesEveryKindOfReference) {
  // Written without a trailing "/", because it serves both as the start of the input URLs and as
  // the exact origin expected back.
  const std::string s = "https://quillvault.net";
  const std::vector<ReferenceCase> cases = {
      // Bare IDs: taken exactly as given, fragment or not.
      reads("abc123", "abc123", std::nullopt, std::nullopt),
      reads("abc123#secret", "abc123", std::nullopt, "secret"),
      reads("abc123#", "abc123", std::nullopt, ""),
      reads("", "", std::nullopt, std::nullopt),
      reads("#", "", std::nullopt, ""),
      reads("abc#x://y", "abc", std::nullopt, "x://y"),
      reads(" abc 123 ", " abc 123 ", std::nullopt, std::nullopt),
      reads("a b/c?d", "a b/c?d", std::nullopt, std::nullopt),
      reads("abc:/x", "abc:/x", std::nullopt, std::nullopt),
      // The path decides the ID.
      reads(s + "/view/abc123#pw", "abc123", s, "pw"),
      reads(s + "/view/abc123/", "abc123/", s, std::nullopt),
      reads(s + "/view/abc/def", "abc/def", s, std::nullopt),
      reads(s + "/abc123", "abc123", s, std::nullopt),
      reads(s + "/en/view/abc", "en/view/abc", s, std::nullopt),
      reads(s + "/view//view/abc", "abc", s, std::nullopt),
      reads(s + "/view/view/abc", "view/abc", s, std::nullopt),
      reads(s + "//view/abc", "view/abc", s, std::nullopt),
      reads(s + "/View/abc", "View/abc", s, std::nullopt),
      reads(s + "/view/abc?x=1", "abc", s, std::nullopt),
      reads(s + "/view/a b", "a%20b", s, std::nullopt),
      reads("  " + s + "/view/abc  ", "abc", s, std::nullopt),
      reads(s + "/view/%7E", "%7E", s, std::nullopt),
      // Only the first "#" splits; the fragment is raw.
      reads(s + "/view/abc#a#b%20 c", "abc", s, "a#b%20 c"),
      reads(s + "/view/abc#pw||token", "abc", s, "pw||token"),
      reads(s + "/view/abc#", "abc", s, ""),
      // The server is the origin.
      reads("https://quillvault.net:443/view/abc", "abc", s, std::nullopt),
      reads("HTTPS://QuillVault.NET/view/abc", "abc", s, std::nullopt),
      reads("https://user:pw@quillvault.net/view/abc?q", "abc", s, std::nullopt),
      reads("http://localhost:8080/view/abc", "abc", "http://localhost:8080", std::nullopt),
      reads("http://[::1]:80/view/abc", "abc", "http://[::1]", std::nullopt),
      reads("https://b\xC3\xBC"
            "cher.example/view/abc",
            "abc", "https://xn--bcher-kva.example", std::nullopt),
      reads("https:///view/abc", "abc", "https://view", std::nullopt),
      reads("sc://quillvault.net/view/abc", "abc", "null", std::nullopt),
      reads("file:///view/abc", "abc", "null", std::nullopt),
      reads("a:b://c", "b://c", "null", std::nullopt),
      // URLs without an ID.
      no_id(s + "/view/"),
      no_id(s + "/"),
      no_id(s),
      no_id(s + "/view//"),
      no_id("sc://host"),
      // URLs that do not parse.
      bad_url("://abc", "relative URL without a base"),
      bad_url("ht tp://quillvault.net/view/abc", "relative URL without a base"),
      bad_url("https://#pw", "empty host"),
      bad_url("https://user@/view/abc", "empty host"),
      bad_url("https://quillvault.net:99999/view/abc", "invalid port number"),
      bad_url("https://quillvault.net:44a/view/abc", "invalid port number"),
      bad_url("https://1.2.3.256/view/abc", "invalid IPv4 address"),
      bad_url("https://[::1/view/abc", "invalid IPv6 address"),
      bad_url("https://quill vault.net/view/abc", "invalid domain character"),
      bad_url("https://xn--a/view/abc", "invalid international domain name"),
  };
  for (const ReferenceCase& c : cases) {
    // The rows share the assertions below, so the trace is what tells which input a failure
    // belongs to.
    SCOPED_TRACE("reference \"" + c.text + "\"");
    const auto result = commands::parse_note_reference(c.text);
    if (c.reference) {
      // The streamed text is evaluated only when the assertion fails, so reading the error
      // alternative there does not throw on success. A failure leaves the whole test, which keeps
      // the std::get below from running on the wrong alternative.
      ASSERT_TRUE(std::holds_alternative<NoteReference>(result))
          << std::get<ReferenceError>(result).text;
      const NoteReference& read = std::get<NoteReference>(result);
      EXPECT_EQ(read.note_id, c.reference->note_id);
      // Optionals are compared whole, so absent and empty differ: "abc123" must give no fragment,
      // "abc123#" an empty one.
      EXPECT_EQ(read.url_server, c.reference->url_server);
      EXPECT_EQ(read.fragment, c.reference->fragment);
      // The remaining checks expect an error, which this row does not have.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ReferenceError>(result))
        << "read as ID \"" << std::get<NoteReference>(result).note_id << "\"";
    const ReferenceError& error = std::get<ReferenceError>(result);
    // One parsed error is rendered twice, since the wording depends on the context passed in and
    // not on the parse. Here a parser text moves down into the causes, while a missing ID keeps
    // its own message.
    const ErrorChain view_and_delete = commands::reference_error(error, VIEW_AND_DELETE_CONTEXT);
    EXPECT_EQ(view_and_delete.message(), c.view_and_delete_error.message);
    EXPECT_EQ(view_and_delete.causes(), c.view_and_delete_error.causes);
    // Without a context nothing is put on top, so the parser's text becomes the message and the
    // causes are empty.
    const ErrorChain report = commands::reference_error(error, std::nullopt);
    EXPECT_EQ(report.message(), c.report_error.message);
    EXPECT_EQ(report.causes(), c.report_error.causes);
  }
}

// The token runs from the first "||" to the next "||" or the end. "password|||token" splits at the
// first two bars and leaves "|token"; in "password||||token" the next separator follows at once,
// so the token is empty. Without "||" there is no token at all, which differs from an empty one.
TEST(NoteReference, TokenFromFragment) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"password||token", "token"},
      {"password", std::nullopt},
      {"", std::nullopt},
      {"password||", ""},
      {"||token", "token"},
      {"||token||more", "token"},
      {"password||token||more", "token"},
      {"password|||token", "|token"},
      {"password||||token", ""},
      {"pass|word||to|ken", "to|ken"},
      {"||", ""},
  };
  for (const auto& [fragment, token] : cases) {
    EXPECT_EQ(commands::token_from_fragment(fragment), token) << "fragment \"" << fragment << "\"";
  }
}

// Takes what stands before the first "||", so a lone "|" stays part of the password. Text without
// a separator gives no value, even though it is not empty, while "||token" gives an empty
// password. For "password|||token" the surplus bar belongs to the token side, matching the test
// above.
TEST(NoteReference, PasswordBeforeToken) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"password||token", "password"},
      {"password", std::nullopt},
      {"", std::nullopt},
      {"password||", "password"},
      {"||token", ""},
      {"password||token||more", "password"},
      {"password|||token", "password"},
      {"pass|word||to|ken", "pass|word"},
  };
  for (const auto& [fragment, password] : cases) {
    EXPECT_EQ(commands::password_before_token(fragment), password)
        << "fragment \"" << fragment << "\"";
  }
}

// The server check on the origin that a reference names: trailing "/" in
// the --server text does not matter; default ports are dropped by the URL
// side only; case, paths and opaque origins draw the warning.
TEST(NoteReference, ServerCheck) {
  struct Case {
    std::string reference;
    std::string server;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"https://quillvault.net/view/abc", "https://quillvault.net", false},
      {"https://quillvault.net/view/abc", "https://quillvault.net/", false},
      {"https://quillvault.net/view/abc", "https://quillvault.net///", false},
      {"https://quillvault.net:443/view/abc", "https://quillvault.net", false},
      {"http://quillvault.net:80/view/abc", "http://quillvault.net", false},
      {"HTTPS://QUILLVAULT.NET/view/abc", "https://quillvault.net", false},
      {"http://127.0.0.1:8080/view/abc", "http://127.0.0.1:8080/", false},
      {"https://quillvault.net:8443/view/abc", "https://quillvault.net", true},
      {"https://quillvault.net/view/abc", "https://quillvault.net:443", true},
      {"https://quillvault.net/view/abc", "https://QUILLVAULT.NET", true},
      {"https://quillvault.net/view/abc", "https://quillvault.net/notes", true},
      {"https://quillvault.net/view/abc", "https://quillvault.net/notes/", true},
      {"http://quillvault.net/view/abc", "https://quillvault.net", true},
      {"https://other.example/view/abc", "https://quillvault.net", true},
      {"https://quillvault.net/view/abc", "", true},
      {"sc://quillvault.net/view/abc", "sc://quillvault.net", true},
      {"file:///view/abc", "file://", true},
  };
  for (const Case& c : cases) {
    const auto read = commands::parse_note_reference(c.reference);
    ASSERT_TRUE(std::holds_alternative<NoteReference>(read)) << c.reference;
    const NoteReference& reference = std::get<NoteReference>(read);
    // A bare ID carries no server, so each reference in this table has to be a URL; the optional
    // is dereferenced right below.
    ASSERT_TRUE(reference.url_server.has_value()) << c.reference;
    // An empty string means that the servers agree. The use passed here is the same for each row,
    // since only the presence of a warning is tested; the wording per use has its own test.
    const std::string warning =
        commands::server_mismatch_warning(*reference.url_server, c.server, ServerUse::FetchNote);
    EXPECT_EQ(!warning.empty(), c.warns) << c.reference << " against \"" << c.server << "\"";
  }
}

// The server is given with a trailing "/" to show that the text repeats it as typed, although the
// comparison ignores that slash. Each warning ends with a blank line.
TEST(NoteReference, WarningTextsPerServerUse) {
  const std::string url_server = "https://other.example";
  const std::string server = "https://quillvault.net/";
  EXPECT_EQ(commands::server_mismatch_warning(url_server, server, ServerUse::FetchNote),
            "\xE2\x9A\xA0\xEF\xB8\x8F  Warning: URL contains server 'https://other.example' but "
            "using --server value 'https://quillvault.net/'\n"
            "   The note will be fetched from: https://quillvault.net/\n"
            "\n");
  // Unlike the other two uses, the deletion text starts directly with "Warning:", without the
  // leading symbol.
  EXPECT_EQ(commands::server_mismatch_warning(url_server, server, ServerUse::DeleteNote),
            "Warning: URL contains server 'https://other.example' but using --server value "
            "'https://quillvault.net/'\n"
            "   The note will be deleted from: https://quillvault.net/\n"
            "\n");
  EXPECT_EQ(commands::server_mismatch_warning(url_server, server, ServerUse::SubmitReport),
            "\xE2\x9A\xA0\xEF\xB8\x8F  Warning: URL contains server 'https://other.example' but "
            "using --server value 'https://quillvault.net/'\n"
            "   The report will be submitted to: https://quillvault.net/\n"
            "\n");
}

// The option wins over the fragment, and only then is there a notice; an empty
// fragment is still a value.
TEST(NoteReference, ChooseSecret) {
  struct Case {
    std::optional<secret::Text> given;
    std::optional<secret::Text> from_fragment;
    SecretKind kind;
    std::optional<secret::Text> value;
    std::string_view notice;
  };
  // Makes absent and empty secrets distinguishable in failure output: an absent one prints as
  // "(none)", an empty one as nothing.
  const auto shown = [](const std::optional<secret::Text>& text) {
    return text ? std::string(text->view()) : std::string("(none)");
  };
  // Presence decides, not content. An empty option still beats "frag" and draws the notice, and an
  // empty fragment still counts as overridden. With only one source, or none, the notice is empty.
  const std::vector<Case> cases = {
      {"opt", "frag", SecretKind::Password, "opt", commands::PASSWORD_OVERRIDE_NOTICE},
      {"opt", "frag", SecretKind::DeletionToken, "opt", commands::TOKEN_OVERRIDE_NOTICE},
      {"opt", "", SecretKind::Password, "opt", commands::PASSWORD_OVERRIDE_NOTICE},
      {"", "frag", SecretKind::Password, "", commands::PASSWORD_OVERRIDE_NOTICE},
      {"opt", std::nullopt, SecretKind::Password, "opt", ""},
      {"opt", std::nullopt, SecretKind::DeletionToken, "opt", ""},
      {std::nullopt, "frag", SecretKind::Password, "frag", ""},
      {std::nullopt, "", SecretKind::DeletionToken, "", ""},
      {std::nullopt, std::nullopt, SecretKind::Password, std::nullopt, ""},
      {std::nullopt, std::nullopt, SecretKind::DeletionToken, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The kind selects which notice is given; the value is chosen the same way for passwords and
    // deletion tokens.
    const ChosenSecret chosen = commands::choose_secret(c.given, c.from_fragment, c.kind);
    EXPECT_EQ(chosen.value, c.value) << shown(c.given) << " | " << shown(c.from_fragment);
    EXPECT_EQ(chosen.notice, c.notice) << shown(c.given) << " | " << shown(c.from_fragment);
  }
  // The table compares against the constant itself and would accept any wording, so the literal
  // text is pinned here.
  EXPECT_EQ(commands::TOKEN_OVERRIDE_NOTICE,
            "Note: Using token from --token flag, ignoring URL fragment token\n");
}

}  // namespace
