/*
 * Builds the parser options that commands share and the texts that describe them. Rules on values
 * and on pairs of options run inside the parser, so a bad combination fails as a parse error. The
 * list writers take the same `Choice` spans as the membership test, which lets help, messages and
 * checks draw on one table.
 */
#include "commands/options.hpp"

#include <algorithm>
#include <limits>

#include "commands/command.hpp"
#include "text/text.hpp"

namespace commands {

// Both ends are allowed. An empty string tells CLI11 that the value passed, any other text is the
// error it shows. The bounds are captured by value because the validator outlives this call.
CLI::Validator integer_in_range(std::int64_t min, std::int64_t max) {
  return CLI::Validator(
      [min, max](std::string& value) -> std::string {
        const auto number = text::read_decimal(value);
        if (!number) {
          return "invalid value '" + value + "': not a decimal integer";
        }
        if (*number < min || *number > max) {
          return "invalid value '" + value + "': must be between " + std::to_string(min) + " and " +
                 std::to_string(max);
        }
        return {};
      },
      "INT");
}

CLI::Option* add_password_file_option(CLI::App& command, std::string& target,
                                      std::vector<Refusal> also_refused) {
  // Placed first, so this pair is the one reported when several conflict.
  also_refused.insert(also_refused.begin(), Refusal{"--password-file", "--password"});
  // CLI11 keeps one final callback per command: setting another later would replace these checks.
  // `command` is held by reference, and counting a name that was not declared throws, so each
  // option named in a pair must exist by the time parsing ends.
  command.final_callback([&command, refused = std::move(also_refused)]() {
    for (const auto& [first, second] : refused) {
      if (command.count(first) > 0 && command.count(second) > 0) {
        throw CLI::ExcludesError(first, second);
      }
    }
  });
  return add_text_option(command, "--password-file", target, "FILE",
                         "Read the password from the first line of FILE");
}

void add_copy_options(CLI::App& command, bool& copy, std::string& clear_after,
                      const std::string& copy_help) {
  CLI::Option* copy_option = command.add_flag("--copy", copy, copy_help);
  // The upper bound is 4294967295, the most a std::uint32_t holds. The default does not count as
  // giving the option, so `needs` applies only when the user writes --clear-after.
  add_text_option(command, "--clear-after", clear_after, "SECONDS",
                  "Clear the clipboard after SECONDS seconds (0 for never)")
      ->default_val(std::to_string(DEFAULT_CLEAR_AFTER))
      ->check(integer_in_range(0, std::numeric_limits<std::uint32_t>::max()))
      ->needs(copy_option);
}

namespace {

// The values joined by ", ", each written by `write`.
template <typename Write>
std::string joined(std::span<const Choice> choices, Write write) {
  std::string out;
  for (const Choice& choice : choices) {
    if (!out.empty()) {
      out += ", ";
    }
    write(out, choice);
  }
  return out;
}

}  // namespace

std::string listed_with_meanings(std::span<const Choice> choices) {
  return joined(choices, [](std::string& out, const Choice& choice) {
    out += choice.value;
    if (!choice.meaning.empty()) {
      out += " for ";
      out += choice.meaning;
    }
  });
}

std::string listed_in_message(std::span<const Choice> choices) {
  return joined(choices, [](std::string& out, const Choice& choice) {
    out += choice.value;
    if (!choice.meaning.empty()) {
      out += " (";
      out += choice.meaning;
      out += ")";
    }
  });
}

// For a, b and c, index 1 gets ", " because 2 < 3, and index 2 gets " or ", which makes "a, b or
// c". No choices give an empty text.
std::string alternatives(std::span<const Choice> choices, std::string_view quote) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) {
      out += i + 1 < choices.size() ? ", " : " or ";
    }
    out += quote;
    out += choices[i].value;
    out += quote;
  }
  return out;
}

// Compares the text exactly, so "03" does not match "3".
bool is_allowed(std::span<const Choice> choices, std::string_view value) {
  return std::any_of(choices.begin(), choices.end(),
                     [value](const Choice& choice) { return choice.value == value; });
}

// The suffix continues the fragment: "||token" makes it end in "#password||token".
std::string note_url_example(std::string_view suffix) {
  return std::string(DEFAULT_SERVER_URL) + "/view/abc123#password" + std::string(suffix);
}

std::string note_reference_example(std::string_view suffix) {
  return "(e.g., abc123 or " + note_url_example(suffix) + ")";
}

}  // namespace commands
