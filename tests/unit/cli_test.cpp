/*
 * Feeds lists of words to parse_command_line and checks the outcome, which is either a Cli or a
 * ParseExit. The helper parse puts a program name in front of the words; parsed and rejected then
 * unwrap the alternative a test expects and record a test failure when the other one came back.
 * From a Cli, record takes out the options of one command as their own type. Help and version
 * pages also arrive as a ParseExit, with status 0 and their text in out, so rejected serves those
 * tests as well as the usage errors, which carry status 2 and their text in err.
 */
#include "cli.hpp"
#include "commands/contact.hpp"
#include "commands/create.hpp"
#include "commands/delete.hpp"
#include "commands/report.hpp"
#include "commands/view.hpp"
#include "version.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

// Takes the words by value because it changes the list and hands out views into it. The strings
// die with the call, so a result that still pointed into them would dangle: what the tests read
// later has to be owned by the result.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words) {
  // The parser gets a list shaped like argv, program path first. The usage lines expected below
  // say plain "quillvault", without the directory.
  words.insert(words.begin(), "/usr/local/bin/quillvault");
  return parse_command_line(std::vector<std::string_view>(words.begin(), words.end()));
}

using commands::DEFAULT_SERVER_URL;
using commands::contact::Contact;
using commands::create::Create;
using commands::delete_::Delete;
using commands::report::Report;
using commands::view::View;

// The record of the parsed command, which must be the one of type Record.
template <typename Record>
Record record(const Cli& cli) {
  // The pointer form of any_cast gives null for a different stored type, where the reference form
  // would throw and end the test with an exception.
  const Record* record = std::any_cast<Record>(&cli.record);
  if (record == nullptr) {
    ADD_FAILURE() << "another command's record";
    // ADD_FAILURE marks the test as failed but does not leave the function, so a default record is
    // returned and the caller's remaining checks still run.
    return Record{};
  }
  return *record;
}

// Turns the secret::Text items into plain strings so that they can be compared with, and printed
// like, a vector of std::string.
std::vector<std::string> strings(const std::vector<secret::Text>& texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

// For command lines that must parse. The parser's own error text goes into the failure message,
// and an empty Cli lets the test continue after the failure.
Cli parsed(const std::vector<std::string>& words) {
  auto result = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "rejected: " << exit->err;
    return Cli{};
  }
  return std::get<Cli>(result);
}

// For command lines that must end in a ParseExit instead of a command. That covers --help and
// --version too, so callers check the status themselves: 0 for a requested page, 2 for a usage
// error.
ParseExit rejected(const std::vector<std::string>& words) {
  auto result = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    return *exit;
  }
  ADD_FAILURE() << "accepted";
  return ParseExit{};
}

TEST(CommandLine, CreateDefaults) {
  const Cli cli = parsed({"create"});
  EXPECT_EQ(cli.server, DEFAULT_SERVER_URL);
  // Binding the returned copy to a const reference keeps it alive to the end of the test.
  const auto& create = record<Create>(cli);
  EXPECT_FALSE(create.content);
  EXPECT_FALSE(create.file);
  EXPECT_EQ(create.content_type, "markdown");
  EXPECT_EQ(create.expires, 7U);
  EXPECT_EQ(create.max_views, 0);
  EXPECT_FALSE(create.password);
  EXPECT_EQ(create.output, "text");
}

TEST(CommandLine, CreateAllOptions) {
  // Mixes the accepted spellings: a short option with a separate word, a long one with "=", a long
  // one with a separate word, and "-ojson" with its value attached. The expiry is 2^32 - 1, the
  // largest 32-bit unsigned value.
  const Cli cli = parsed({"create", "hello", "-f", "in.txt", "--content-type=PlainText", "-e",
                          "4294967295", "--max-views=-5", "-p", "", "-ojson"});
  const auto& create = record<Create>(cli);
  EXPECT_EQ(create.content, "hello");
  EXPECT_EQ(create.file, "in.txt");
  // The letter case is kept, so parsing does not normalize the content type.
  EXPECT_EQ(create.content_type, "PlainText");
  EXPECT_EQ(create.expires, 4294967295U);
  EXPECT_EQ(create.max_views, -5);
  // An empty password given on the command line counts as given; in the defaults test the field is
  // unset.
  EXPECT_EQ(create.password, "");
  EXPECT_EQ(create.output, "json");

  EXPECT_EQ(record<Create>(parsed({"create", "-e", "2"})).expires, 2U);
  // The lowest 32-bit value is accepted although it starts with "-" like an option. One less,
  // -2147483649, is among the usage errors below.
  EXPECT_EQ(record<Create>(parsed({"create", "-m", "-2147483648"})).max_views, INT32_MIN);
}

TEST(CommandLine, ServerBeforeOrAfterSubcommand) {
  EXPECT_EQ(parsed({"--server", "http://x", "view", "id"}).server, "http://x");
  EXPECT_EQ(parsed({"view", "id", "--server", "http://y"}).server, "http://y");
  // An empty server is kept and does not fall back to the default URL. The same line shows that
  // short names belong to their command: "-m" is the message here but the view limit in create.
  EXPECT_EQ(parsed({"--server=", "contact", "-n", "", "-e", "e", "-s", "s", "-m", "m"}).server, "");
}

TEST(CommandLine, ViewDeleteReportContactRecords) {
  const auto view = record<View>(parsed({"view", "abc#pw", "-p", "x", "-o", "out"}));
  // The ID stays whole here; parsing does not split off what follows the "#".
  EXPECT_EQ(view.id, "abc#pw");
  EXPECT_EQ(view.password, "x");
  EXPECT_EQ(view.output, "out");
  const auto bare_view = record<View>(parsed({"view", " a b "}));
  // Surrounding and inner spaces survive unchanged.
  EXPECT_EQ(bare_view.id, " a b ");
  EXPECT_FALSE(bare_view.password);
  EXPECT_FALSE(bare_view.output);

  const auto del = record<Delete>(parsed({"delete", "abc"}));
  EXPECT_EQ(del.id, "abc");
  EXPECT_FALSE(del.token);
  EXPECT_EQ(record<Delete>(parsed({"delete", "abc", "-t", "tok"})).token, "tok");

  // Note IDs are optional for report, while the reason is required: "report abc" without it is a
  // usage error below.
  const auto empty_report = record<Report>(parsed({"report", "--reason", "spam"}));
  EXPECT_TRUE(empty_report.note_ids.empty());
  EXPECT_EQ(empty_report.reason, "spam");
  EXPECT_FALSE(empty_report.description);
  EXPECT_FALSE(empty_report.email);
  EXPECT_FALSE(empty_report.password);
  // Positional words may stand on both sides of an option: "a", "b" and "c" are collected in order
  // although "-r" and its value come between them.
  const auto report = record<Report>(
      parsed({"report", "a", "b", "-r", " r ", "c", "-d", "", "-e", "", "-p", "pw"}));
  EXPECT_EQ(strings(report.note_ids), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(report.reason, " r ");
  EXPECT_EQ(report.description, "");
  EXPECT_EQ(report.email, "");
  EXPECT_EQ(report.password, "pw");

  const auto contact = record<Contact>(
      parsed({"contact", "--name", "", "-e", "me@x", "-s", "Hi", "-m", "Body\nline"}));
  EXPECT_EQ(contact.name, "");
  EXPECT_EQ(contact.email, "me@x");
  EXPECT_EQ(contact.subject, "Hi");
  EXPECT_EQ(contact.message, "Body\nline");
}

TEST(CommandLine, OptionValuesAreTakenAsTypedWhateverTheyLookLike) {
  // The word after an option that takes a value is that value, also when it
  // looks like an option, is "--", or ends in "=".
  const std::vector<std::pair<std::vector<std::string>, std::string>> passwords = {
      {{"view", "id", "-p", "--server="}, "--server="},
      {{"view", "id", "--password", "--output="}, "--output="},
      {{"view", "id", "-p", "--password=x"}, "--password=x"},
      {{"view", "id", "-p", "--"}, "--"},
      {{"view", "id", "-p", "-h"}, "-h"},
  };
  for (const auto& [words, password] : passwords) {
    EXPECT_EQ(record<View>(parsed(words)).password, password) << words.back();
  }
  // Both options consume the next word although it looks like an option itself, which leaves "b"
  // as the second note ID.
  const auto report = record<Report>(parsed({"report", "a", "-r", "--server=", "-d", "--x=", "b"}));
  EXPECT_EQ(strings(report.note_ids), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report.reason, "--server=");
  EXPECT_EQ(report.description, "--x=");
  // The first word is the option and the second its value, so the server becomes the literal text
  // "--server=".
  EXPECT_EQ(parsed({"--server", "--server=", "view", "id"}).server, "--server=");
  // A word that the parser does not take for an option is a positional word.
  EXPECT_EQ(strings(record<Report>(parsed({"report", "---=", "-r", "x"})).note_ids),
            (std::vector<std::string>{"---="}));

  // After such a value, "--name=" is an option with an empty value again.
  const auto view = record<View>(parsed({"view", "-p", "--", "id", "--output="}));
  // Here "--" was used up as the password, so it did not end the options: "--output=" after it is
  // still read as one.
  EXPECT_EQ(view.password, "--");
  EXPECT_EQ(view.id, "id");
  EXPECT_EQ(view.output, "");
}

TEST(CommandLine, UsageErrorsExitWithTwoOnStandardError) {
  // The numeric cases sit just outside the limits: 4294967296 is 2^32, and 2147483648 is one above
  // the largest signed 32-bit value. In the last two, 0xFF never occurs in UTF-8, and 0xC3 opens a
  // two-byte sequence that 0x28 cannot continue.
  const std::vector<std::vector<std::string>> cases = {
      {"--server", "http://x"},  // arguments but no subcommand
      {"frobnicate"},            // unknown subcommand
      {"cre"},                   // no abbreviations
      {"Create"},                // exact names only
      {"create", "--nope"},      // unknown option
      {"create", "a", "b"},      // surplus positional word
      {"create", "--version"},   // version only on the top level
      {"create", "-V"},
      {"view"},  // missing required ID
      {"delete"},
      {"report", "abc"},                             // missing --reason
      {"contact", "-n", "a", "-e", "b", "-s", "c"},  // missing --message
      {"view", "id", "--password"},                  // option without value
      {"view", "id", "-p", "a", "-p", "b"},          // option given twice
      {"view", "id", "--password", "a", "--password=b"},
      {"create", "-e", "-1"},  // out of range
      {"create", "-e", "4294967296"},
      {"create", "-m", "2147483648"},
      {"create", "-m", "-2147483649"},
      {"create", "-e", "abc"},  // not a number
      {"create", "-e", "0x10"},
      {"create", "-e", "1.0"},
      {"create", "-e", ""},
      {"create", "text\xff"},  // not UTF-8
      {"view", "\xc3\x28"},
  };
  for (const auto& words : cases) {
    const ParseExit exit = rejected(words);
    // The words joined again, only to identify the failing case in the messages.
    std::string line;
    for (const auto& w : words)
      line += w + " ";
    EXPECT_EQ(exit.status, 2) << line;
    EXPECT_TRUE(exit.out.empty()) << line;
    EXPECT_NE(exit.err.find("error: "), std::string::npos) << line << exit.err;
    EXPECT_NE(exit.err.find("Usage: quillvault"), std::string::npos) << line << exit.err;
    EXPECT_NE(exit.err.find("--help"), std::string::npos) << line << exit.err;
  }
}

// An unknown command or option is named, with the closest name when one is
// within two edits; the usage line of where it was typed follows.
TEST(CommandLine, MistakesAreNamedWithTheLikelyFix) {
  // Each case holds the words, the message after "error: ", and the command path in the usage
  // line. Suggestions come from where the word was typed: "--pasword" gets none before the
  // subcommand, but under view it is one edit from "--password". "version" is two insertions away
  // from "--version", which is just close enough.
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
      {{"creat"}, "unrecognized subcommand 'creat' (did you mean 'create'?)", "quillvault"},
      {{"veiw", "abc"}, "unrecognized subcommand 'veiw' (did you mean 'view'?)", "quillvault"},
      {{"version"}, "unrecognized subcommand 'version' (did you mean '--version'?)", "quillvault"},
      {{"--server", "x", "delet"},
       "unrecognized subcommand 'delet' (did you mean 'delete'?)",
       "quillvault"},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", "quillvault"},
      {{"-x"}, "unknown option '-x'", "quillvault"},
      {{"--pasword", "x", "view", "abc"}, "unknown option '--pasword'", "quillvault"},
      {{"create", "--expire", "1", "hi"},
       "unknown option '--expire' (did you mean '--expires'?)",
       "quillvault create"},
      {{"create", "--max-view=3"},
       "unknown option '--max-view' (did you mean '--max-views'?)",
       "quillvault create"},
      {{"view", "abc", "--pasword", "x"},
       "unknown option '--pasword' (did you mean '--password'?)",
       "quillvault view"},
      {{"create", "--version"}, "unknown option '--version'", "quillvault create"},
      {{"help", "crate"}, "unrecognized subcommand 'crate' (did you mean 'create'?)", "quillvault"},
  };
  for (const auto& [words, message, usage] : cases) {
    const ParseExit exit = rejected(words);
    EXPECT_EQ(exit.status, 2) << message;
    // The whole first line is compared, so a suggestion that is missing, wrong or surplus fails
    // the case.
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), "error: " + message);
    // With " [OPTIONS]" directly after the path, the top-level usage line cannot pass for that of
    // a subcommand, or the reverse.
    EXPECT_NE(exit.err.find("\nUsage: " + usage + " [OPTIONS]"), std::string::npos) << exit.err;
  }
  // A word after "--", or the value of an option, is not an option.
  EXPECT_EQ(record<Create>(parsed({"create", "--", "--expire"})).content, "--expire");
  EXPECT_EQ(record<View>(parsed({"view", "abc", "-p", "--nope"})).password, "--nope");
}

// A usage error shows what follows the first "#" of a word (in a note URL,
// the password and the deletion token) as "…", wherever it quotes the word:
// whole, as an option's value, or as an option's name. A note URL in the
// place of the command is answered with the commands that take it.
TEST(CommandLine, UsageErrorsShowNoFragment) {
  // The fragment holds both a password and, after "||", a deletion token, so view and delete are
  // both suggested. The second case has no token and gets view alone.
  const std::string url = "https://host/view/abc#pw||token";
  const std::string shown = "https://host/view/abc#\u2026";
  // Shared by the three spellings of the option: value as a separate word, after "=", and attached
  // to "-m". The message names the long option in each.
  const std::string not_a_number = "error: --max-views: invalid value '" + shown +
                                   "': not a decimal integer\n\nUsage: quillvault create ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{url},
       "error: unrecognized subcommand '" + shown + "'\nDid you mean: quillvault view '" + shown +
           "', or quillvault delete '" + shown + "'?\n\nUsage: quillvault [OPTIONS]"},
      {{"--server", "http://x", "http://x/abc#pw"},
       "error: unrecognized subcommand 'http://x/abc#\u2026'\n"
       "Did you mean: quillvault view 'http://x/abc#\u2026'?\n\nUsage: quillvault [OPTIONS]"},
      // A bare ID, and a URL without a note ID, are not note URLs.
      {{"abc#pw"}, "error: unrecognized subcommand 'abc#\u2026'\n\nUsage: quillvault [OPTIONS]"},
      {{"https://host/#pw"},
       "error: unrecognized subcommand 'https://host/#\u2026'\n\nUsage: quillvault [OPTIONS]"},
      {{"help", url},
       "error: unrecognized subcommand '" + shown + "'\n\nUsage: quillvault [OPTIONS]"},
      {{"view", url, url},
       "error: The following argument was not expected: " + shown + "\n\nUsage: quillvault view "},
      {{"delete", "abc", url, "-t", "tok"},
       "error: The following argument was not expected: " + shown +
           "\n\nUsage: quillvault delete "},
      {{"create", "--max-views", url}, not_a_number},
      {{"create", "--max-views=" + url}, not_a_number},
      {{"create", "-m" + url}, not_a_number},
      {{"create", "--opt#sec=pw"},
       "error: unknown option '--opt#\u2026'\n\nUsage: quillvault create "},
      // One fragment inside another: neither leaves a part of itself.
      {{"view", "a#pw", "b#pwd"},
       "error: The following argument was not expected: b#\u2026\n\nUsage: quillvault view "},
      // Nothing follows the "#": the word as typed.
      {{"abc#"}, "error: unrecognized subcommand 'abc#'\n\nUsage: quillvault [OPTIONS]"},
  };
  for (const auto& [words, expected] : cases) {
    const ParseExit exit = rejected(words);
    EXPECT_EQ(exit.status, 2) << words.back();
    // Only the beginning is compared, up to the usage line. If the error is shorter than expected,
    // substr returns what there is and the comparison fails.
    EXPECT_EQ(exit.err.substr(0, expected.size()), expected) << exit.err;
    // Searches the complete error, including what follows the compared beginning. The exact
    // comparison is still needed: cutting "pw" out of "pwd" would leave a "d" that this search
    // does not notice.
    for (const char* secret : {"pw", "sec", "token"}) {
      EXPECT_EQ(exit.err.find(secret), std::string::npos) << secret << " in " << exit.err;
    }
  }
}

TEST(CommandLine, RangeErrorsNameValueAndOption) {
  const ParseExit exit = rejected({"create", "--expires", "4294967296"});
  EXPECT_NE(exit.err.find("4294967296"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("--expires"), std::string::npos) << exit.err;
  const ParseExit nan = rejected({"create", "-m", "many"});
  EXPECT_NE(nan.err.find("many"), std::string::npos) << nan.err;
  // The option was typed as "-m", yet the message uses its long name.
  EXPECT_NE(nan.err.find("--max-views"), std::string::npos) << nan.err;
}

TEST(CommandLine, NoArgumentsPrintsHelpOnStandardError) {
  const ParseExit exit = rejected({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  // The text is the same page as for --help; only the stream and the status differ, since running
  // without arguments counts as a usage error.
  EXPECT_EQ(exit.err, rejected({"--help"}).out);
}

TEST(CommandLine, HelpAndVersionOnStandardOutput) {
  const ParseExit version = rejected({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("quillvault ") + QUILLVAULT_VERSION + "\n");
  EXPECT_TRUE(version.err.empty());
  EXPECT_EQ(rejected({"-V"}).out, version.out);

  const ParseExit top = rejected({"-h"});
  EXPECT_EQ(top.status, 0);
  EXPECT_TRUE(top.err.empty());
  const std::string& page = top.out;
  EXPECT_NE(page.find("CLI for QuillVault - Share encrypted notes"), std::string::npos);
  // The commands of the table in order, each with its description, then help.
  std::vector<std::string> names;
  for (const commands::Command& row : commands::command_table()) {
    names.emplace_back(row.name);
    EXPECT_NE(page.find(row.description), std::string::npos) << row.name;
  }
  // The help command is not a row of the table, so its name is added by hand, last, where the page
  // lists it.
  names.emplace_back("help");
  std::size_t at = 0;
  for (const std::string& name : names) {
    // Each search starts where the previous name was found, so a name listed too early is missed
    // and the order is checked along with the presence. The two leading spaces match the
    // indentation of the list.
    const auto found = page.find("  " + name, at);
    // Fatal on purpose: without a position for this name, the searches after it would have no
    // valid starting point.
    ASSERT_NE(found, std::string::npos) << name << "\n" << page;
    at = found;
  }
  EXPECT_NE(page.find("Delete a note using its deletion token"), std::string::npos);
  EXPECT_NE(page.find("--server"), std::string::npos);
}

TEST(CommandLine, SubcommandHelpShowsItsArguments) {
  const ParseExit view = rejected({"view", "--help"});
  EXPECT_EQ(view.status, 0);
  EXPECT_NE(view.out.find("Note ID or full URL (e.g., abc123 or "
                          "https://quillvault.net/view/abc123#password)"),
            std::string::npos)
      << view.out;
  EXPECT_NE(view.out.find("--server"), std::string::npos) << view.out;
  // Both ways of asking for help must give the same page, for a subcommand and for the top level.
  EXPECT_EQ(rejected({"help", "view"}).out, view.out);
  EXPECT_EQ(rejected({"help"}).out, rejected({"--help"}).out);

  const ParseExit del = rejected({"delete", "-h"});
  // The example for delete carries the token after "||", which the one for view does not have.
  EXPECT_NE(del.out.find("https://quillvault.net/view/abc123#password||token)"), std::string::npos);
  const ParseExit create = rejected({"create", "-h"});
  for (const char* text : {"CONTENT", "Content to encrypt (reads from stdin if not provided)",
                           "-f,--file", "FILE", "Read content from file", "-t,--content-type",
                           "CONTENT_TYPE", "Content type: markdown or plaintext", "-e,--expires",
                           "EXPIRES", "Expiry in days (0 for never, 1, 3, 7, 30)", "-m,--max-views",
                           "MAX_VIEWS", "Max view count (0 for unlimited, 1, 3, 5)",
                           "-p,--password", "Use a specific password instead of generating one",
                           "-o,--output", "Output format: text or json"}) {
    EXPECT_NE(create.out.find(text), std::string::npos) << text << "\n" << create.out;
  }
  // Help on an unknown command is a usage error, not a page with status 0.
  EXPECT_EQ(rejected({"help", "nothing"}).status, 2);
}

}  // namespace
