// What the command rows use to declare their options on the parser: text
// options with the value name shown in help, strict decimal integers, the
// lists of allowed values, and the example of a note reference.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace commands {

// A text option (or positional argument) with its value name in help.
template <typename Target>
CLI::Option* add_text_option(CLI::App& command, const std::string& forms, Target& target,
                             const std::string& value_name, const std::string& help) {
  return command.add_option(forms, target, help)->type_name(value_name);
}

// The option's value when it was given, nothing otherwise; read once parsing
// has succeeded.
template <typename Text>
std::optional<Text> given(const CLI::App& command, const std::string& name, const Text& value) {
  if (command.get_option(name)->count() == 0) {
    return std::nullopt;
  }
  return value;
}

// A decimal integer within [min, max], checked as text: the parser's own
// conversion also takes hexadecimal and octal forms.
CLI::Validator integer_in_range(std::int64_t min, std::int64_t max);

// Two options that a command refuses together: "--copy excludes --output".
using Refusal = std::pair<std::string, std::string>;

// --password-file FILE, which the parser refuses beside --password, and beside
// that the pairs of `also_refused`. They are checked once the command's words
// are parsed, in the command's one final callback, rather than declared as
// exclusions, which would also change the help lines of the options that
// were there before.
CLI::Option* add_password_file_option(CLI::App& command, std::string& target,
                                      std::vector<Refusal> also_refused = {});

// How long the clipboard keeps what --copy put there by default, in seconds.
inline constexpr std::uint32_t DEFAULT_CLEAR_AFTER = 45;

// --copy, with `copy_help` as its help, and --clear-after SECONDS, which
// needs it; `clear_after` holds the seconds as text (integer_in_range's
// rule), DEFAULT_CLEAR_AFTER unless given.
void add_copy_options(CLI::App& command, bool& copy, std::string& clear_after,
                      const std::string& copy_help);

// What the help pages of the commands that take note references say of "-".
inline constexpr const char* REFERENCE_FROM_STANDARD_INPUT =
    "A note reference written as - is read from standard input (its first line), so that\n"
    "a URL with its password or token appears neither in the process list nor in the\n"
    "shell's history.";

// One allowed value of an option, with what it means when that needs saying
// ("0" means "never").
struct Choice {
  std::string_view value;
  std::string_view meaning = {};
};

// The allowed values as help texts and error messages write them:
//   listed_with_meanings: "0 for never, 1, 3, 7, 30"
//   listed_in_message:    "0 (never), 1, 3, 7, 30"
//   alternatives:         "markdown or plaintext", or with quote "'":
//                         "'markdown' or 'plaintext'"
std::string listed_with_meanings(std::span<const Choice> choices);
std::string listed_in_message(std::span<const Choice> choices);
std::string alternatives(std::span<const Choice> choices, std::string_view quote = {});
bool is_allowed(std::span<const Choice> choices, std::string_view value);

// A note reference as the help and the error messages show it, with what
// follows the password in its fragment: "(e.g., abc123 or
// https://quillvault.net/view/abc123#password<suffix>)".
std::string note_reference_example(std::string_view suffix = {});
// The URL of that example alone.
std::string note_url_example(std::string_view suffix = {});

}  // namespace commands
