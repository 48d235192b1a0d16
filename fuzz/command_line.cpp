// The command line: parse_command_line on argument vectors. The input is the
// arguments after the program path, separated by NUL bytes.
//
// Properties: parsing ends in a Cli or in an exit with status 0 (help or
// version on standard output) or 2 (a usage error or the help page on
// standard error); an argument that is not valid UTF-8 is a usage error;
// every text of a Cli is a default or was typed: an argument, the part of
// one after "=" or after a short flag, or an item of a bracketed list.
#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "cli.hpp"
#include "commands/contact.hpp"
#include "commands/create.hpp"
#include "commands/delete.hpp"
#include "commands/report.hpp"
#include "commands/view.hpp"
#include "text/text.hpp"

namespace {

struct Typed {
  const std::vector<std::string>& args;

  // An argument itself, the value attached to a long option after "=", or
  // the value attached to a short flag.
  bool holds(std::string_view value) const {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string_view arg = args[i];
      if (arg == value) {
        return true;
      }
      if (arg.starts_with("--") && arg.ends_with(value) && arg.size() > value.size() &&
          arg[arg.size() - value.size() - 1] == '=') {
        return true;
      }
      if (arg.size() == value.size() + 2 && arg.starts_with('-') && arg.ends_with(value)) {
        return true;
      }
      if (in_list(arg, value)) {
        return true;
      }
    }
    return false;
  }

  // The parser reads a word in brackets given to an option of several
  // values (report's note references) as a list: "[a,b]" gives "a" and "b"
  // ("[[]" gives "["), and a list inside one the same way.
  static bool in_list(std::string_view arg, std::string_view value) {
    if (arg.size() < 2 || arg.front() != '[' || arg.back() != ']') {
      return false;
    }
    std::string_view items = arg.substr(1, arg.size() - 2);
    while (!items.empty()) {
      const std::size_t comma = items.find(',');
      const std::string_view item = items.substr(0, comma);
      if (item == value || in_list(item, value)) {
        return true;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      items.remove_prefix(comma + 1);
    }
    return false;
  }

  void check(std::string_view value, std::string_view fallback = {}) const {
    FUZZ_CHECK(text::is_valid_utf8(value));
    FUZZ_CHECK((!fallback.empty() && value == fallback) || holds(value));
  }
  template <typename Text>
  void check_optional(const std::optional<Text>& value) const {
    if (value) {
      check(*value);
    }
  }
};

void check_record(const commands::create::Create& create, const Typed& typed) {
  typed.check_optional(create.content);
  typed.check_optional(create.file);
  typed.check(create.content_type, "markdown");
  typed.check_optional(create.password);
  typed.check(create.output, "text");
  FUZZ_CHECK(create.expires.has_value() && create.max_views.has_value());
}

void check_record(const commands::view::View& view, const Typed& typed) {
  typed.check(view.id);
  typed.check_optional(view.password);
  typed.check_optional(view.output);
}

void check_record(const commands::report::Report& report, const Typed& typed) {
  for (const secret::Text& id : report.note_ids) {
    typed.check(id);
  }
  typed.check(report.reason);
  typed.check_optional(report.description);
  typed.check_optional(report.email);
  typed.check_optional(report.password);
}

void check_record(const commands::delete_::Delete& deletion, const Typed& typed) {
  typed.check(deletion.id);
  typed.check_optional(deletion.token);
}

void check_record(const commands::contact::Contact& contact, const Typed& typed) {
  typed.check(contact.name);
  typed.check(contact.email);
  typed.check(contact.subject);
  typed.check(contact.message);
}

// The record of the chosen command: every secret text that its row names was
// typed on the command line, and so was every text of the records that this
// harness knows field by field.
void check_record(const Cli& cli, const Typed& typed) {
  const commands::SecretWords secrets = cli.command->secrets(cli.record);
  for (const std::string_view text : secrets.values) {
    typed.check(text);
  }
  for (const std::string_view text : secrets.references) {
    typed.check(text);
  }
  const auto check = [&](const auto* record) {
    if (record != nullptr) {
      check_record(*record, typed);
    }
  };
  check(std::any_cast<commands::create::Create>(&cli.record));
  check(std::any_cast<commands::view::View>(&cli.record));
  check(std::any_cast<commands::report::Report>(&cli.record));
  check(std::any_cast<commands::delete_::Delete>(&cli.record));
  check(std::any_cast<commands::contact::Contact>(&cli.record));
}

// Once the secrets are concealed in a copy of the argument vector, no word
// holds one of them any more (unless it is made of "x" alone, which is what
// concealing writes), and every note reference shows its ID alone.
void check_concealed(const Cli& cli, const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  conceal_secrets(cli, argv);
  const commands::SecretWords secrets = cli.command->secrets(cli.record);
  const Typed concealed{words};
  for (const std::string_view secret : secrets.values) {
    FUZZ_CHECK(secret.find_first_not_of('x') == std::string_view::npos || !concealed.holds(secret));
  }
  for (const std::string_view reference : secrets.references) {
    const std::size_t hash = reference.find('#');
    if (hash != std::string_view::npos &&
        reference.find_first_not_of('x', hash + 1) != std::string_view::npos) {
      FUZZ_CHECK(!concealed.holds(reference));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"quillvault"};
  std::string_view input = fuzz::as_text(data, size);
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  bool all_utf8 = true;
  for (const std::string& arg : args) {
    all_utf8 = all_utf8 && text::is_valid_utf8(arg);
  }

  const std::variant<Cli, ParseExit> parsed =
      parse_command_line(std::vector<std::string_view>(args.begin(), args.end()));
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    if (exit->status == 0) {
      FUZZ_CHECK(!exit->out.empty() && exit->err.empty());
    } else {
      FUZZ_CHECK(exit->status == 2);
      FUZZ_CHECK(exit->out.empty() && !exit->err.empty());
    }
    return 0;
  }
  FUZZ_CHECK(all_utf8);
  const Cli& cli = std::get<Cli>(parsed);
  const Typed typed{args};
  typed.check(cli.server, commands::DEFAULT_SERVER_URL);
  check_record(cli, typed);
  check_concealed(cli, args);
  return 0;
}
