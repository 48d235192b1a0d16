#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

#include "commands/note_reference.hpp"
#include "commands/options.hpp"
#include "text/text.hpp"
#include "version.hpp"

namespace {

using commands::Command;
using commands::DEFAULT_SERVER_URL;

// The parser's storage for what is not a command's own: the --server before
// and after the command's name, the `help` command's topic, and the readers
// of the commands' records, one per row of the command table.
struct ParserState {
  std::string server = DEFAULT_SERVER_URL;
  std::string command_server;
  std::vector<std::string> help_topic;
  std::vector<commands::RecordReader> readers;
};

void add_server_option(CLI::App& app, std::string& target) {
  commands::add_text_option(app, "--server", target, "SERVER", "Server URL")
      ->default_str(DEFAULT_SERVER_URL);
}

// The full command definition, one subcommand per row of the command table
// and then `help`. Built once to parse.
std::unique_ptr<CLI::App> command(ParserState& state, const std::string& program_name) {
  auto app = std::make_unique<CLI::App>("CLI for QuillVault - Share encrypted notes", program_name);
  app->set_version_flag("-V,--version", std::string("quillvault ") + QUILLVAULT_VERSION);
  app->require_subcommand(1);
  add_server_option(*app, state.server);

  for (const Command& row : commands::command_table()) {
    CLI::App* sub = app->add_subcommand(std::string(row.name), std::string(row.description));
    add_server_option(*sub, state.command_server);
    state.readers.push_back(row.define(*sub));
  }

  CLI::App* help =
      app->add_subcommand("help", "Print this help or the help of the given subcommand");
  help->add_option("command", state.help_topic, "The subcommand whose help to print")
      ->type_name("COMMAND");

  return app;
}

// The deepest subcommand that the parser selected, or the top-level command.
const CLI::App* selected_command(const CLI::App& app) {
  const CLI::App* current = &app;
  for (;;) {
    auto selected = current->get_subcommands();
    if (selected.empty()) {
      return current;
    }
    current = selected.front();
  }
}

std::string usage_name(const CLI::App& app, const CLI::App& command) {
  if (&command == &app) {
    return app.get_name();
  }
  return app.get_name() + " " + command.get_name();
}

ParseExit usage_error(const CLI::App& app, const CLI::App& command, const std::string& message) {
  ParseExit exit;
  exit.status = 2;
  exit.err = "error: " + message + "\n\n" +
             CLI::Formatter().make_usage(&command, usage_name(app, command)) +
             "\nFor more information, try '--help'.\n";
  return exit;
}

// Extraction: the chosen row, and its record read from the parser's values.
std::variant<Cli, std::string> extract(const CLI::App& app, const ParserState& state) {
  const auto chosen = app.get_subcommands();
  if (chosen.empty()) {
    return std::string("a subcommand is required but one was not provided");
  }
  const CLI::App& sub = *chosen.front();
  const std::span<const Command> table = commands::command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name == sub.get_name()) {
      Cli cli;
      // The option given after the subcommand name wins over the one before it.
      cli.server = sub.get_option("--server")->count() > 0 ? state.command_server : state.server;
      cli.command = &table[i];
      cli.record = state.readers[i]();
      return cli;
    }
  }
  return "the subcommand '" + sub.get_name() + "' wasn't recognized";
}

// The name that `word` was probably meant to be: the closest of `names`
// within two edits, leading "-" characters not counted; nothing for a single
// letter, which is close to every other.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& names) {
  const auto bare = [](std::string_view name) {
    return name.substr(std::min(name.find_first_not_of('-'), name.size()));
  };
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  if (bare(word).size() < 2) {
    return best;
  }
  for (const std::string& name : names) {
    const std::size_t distance = text::edit_distance(bare(word), bare(name));
    if (distance < best_distance && bare(name).size() >= 2) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

// The long and short forms of the options of `command`.
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      names.push_back("--" + name);
    }
    for (const std::string& name : option->get_snames()) {
      names.push_back("-" + name);
    }
  }
  return names;
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

const CLI::App* subcommand_named(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) {
      return sub;
    }
  }
  return nullptr;
}

// `word` as a usage error shows it: what follows its first "#" (in a note
// reference, the password and the deletion token) replaced by "…".
std::string shown_word(std::string_view word) {
  const std::size_t hash = word.find('#');
  if (hash == std::string_view::npos || hash + 1 == word.size()) {
    return std::string(word);
  }
  return std::string(word.substr(0, hash + 1)) + "\u2026";
}

// `text` with the fragment of each of `words` replaced by "…" wherever it
// appears after its "#". The parser quotes a word whole, or from the "=" of a
// long option or the letter of a short one on, so the fragment appears there
// with its "#" before it. Longer fragments first, so that one that holds
// another is not cut short.
std::string without_fragments(std::string text, std::span<const std::string_view> words) {
  std::vector<std::string_view> fragments;
  for (const std::string_view word : words) {
    const std::size_t hash = word.find('#');
    if (hash != std::string_view::npos && hash + 1 < word.size()) {
      fragments.push_back(word.substr(hash));
    }
  }
  std::sort(fragments.begin(), fragments.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  constexpr std::string_view MASKED = "#\u2026";
  for (const std::string_view fragment : fragments) {
    for (std::size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + MASKED.size())) {
      text.replace(at, fragment.size(), MASKED);
    }
  }
  return text;
}

// A note URL where the command was expected: the hint to put the command
// that takes it before it, `delete` too for a URL with delete access.
std::string command_for_note_url(const std::string& program, std::string_view word) {
  const auto read = commands::parse_note_reference(word);
  const auto* reference = std::get_if<commands::NoteReference>(&read);
  if (reference == nullptr || !reference->url_server) {
    return {};
  }
  const std::string quoted = " '" + shown_word(word) + "'";
  std::string hint = "\nDid you mean: " + program + " view" + quoted;
  if (reference->fragment && commands::token_from_fragment(*reference->fragment)) {
    hint += ", or " + program + " delete" + quoted;
  }
  return hint + "?";
}

std::string with_suggestion(std::string message, const std::optional<std::string>& suggestion) {
  if (suggestion) {
    message += " (did you mean '" + *suggestion + "'?)";
  }
  return message;
}

// The `help` subcommand: the help page of the top-level command or of the
// named subcommand.
ParseExit help_for(const CLI::App& app, const std::vector<std::string>& topic) {
  const CLI::App* command = &app;
  for (const std::string& word : topic) {
    const CLI::App* next = subcommand_named(*command, word);
    if (next == nullptr) {
      return usage_error(app, app,
                         with_suggestion("unrecognized subcommand '" + shown_word(word) + "'",
                                         closest(word, subcommand_names(*command))));
    }
    command = next;
  }
  ParseExit exit;
  exit.status = 0;
  exit.out = app.get_formatter()->make_help(command, usage_name(app, *command),
                                            CLI::AppFormatMode::Normal);
  return exit;
}

std::string file_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether the parser reads `word` as an option: "-" or "--" followed by a
// character that may begin an option's name (the parser's own rule).
bool may_begin_name(char c) {
  return c != '-' && c != '!' && c != ' ' && c != '\n';
}
bool is_short_option(std::string_view word) {
  return word.size() >= 2 && word[0] == '-' && may_begin_name(word[1]);
}
bool is_long_option(std::string_view word) {
  return word.size() > 2 && word.starts_with("--") && may_begin_name(word[2]);
}

// Whether `word`, in the place of an option, is an option whose value is
// the next word: every option but the help and version flags takes one, and
// "-x" and "--name" carry none of their own ("-xVALUE", "--name=VALUE" do).
// "-" and a digit is a number, not an option.
bool awaits_value(std::string_view word) {
  if (word.size() == 2 && is_short_option(word)) {
    return word[1] != 'h' && word[1] != 'V' && (word[1] < '0' || word[1] > '9');
  }
  return is_long_option(word) && word.find('=') == std::string_view::npos && word != "--help" &&
         word != "--version";
}

// The first word that names no command or no option where one is expected,
// as a usage error that names it and suggests the closest name: the parser
// itself would only say that a subcommand is required, or list the words it
// did not expect.
std::optional<ParseExit> unknown_word(const CLI::App& app, const std::vector<secret::Text>& words) {
  const CLI::App* current = &app;
  bool options_ended = false;
  bool is_value = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (is_value) {
      is_value = false;
      continue;
    }
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && (is_long_option(word) || is_short_option(word))) {
      const std::string_view name =
          is_long_option(word) ? word.substr(0, word.find('=')) : word.substr(0, 2);
      if (current->get_option_no_throw(std::string(name)) == nullptr) {
        return usage_error(app, *current,
                           with_suggestion("unknown option '" + shown_word(name) + "'",
                                           closest(name, option_names(*current))));
      }
      is_value = awaits_value(word);
      continue;
    }
    if (current != &app) {
      continue;  // a positional word of the command
    }
    const CLI::App* command = subcommand_named(app, word);
    if (command == nullptr) {
      std::vector<std::string> names = subcommand_names(app);
      const std::vector<std::string> options = option_names(app);
      names.insert(names.end(), options.begin(), options.end());
      return usage_error(app, app,
                         with_suggestion("unrecognized subcommand '" + shown_word(word) + "'",
                                         closest(word, names)) +
                             command_for_note_url(app.get_name(), word));
    }
    current = command;
  }
  return std::nullopt;
}

// The parse of parse_command_line, with the words as the usage errors quote
// them.
std::variant<Cli, ParseExit> parse_words(const std::vector<std::string_view>& args) {
  const std::string program_name = args.empty() ? "quillvault" : file_name(args.front());
  ParserState state;
  std::unique_ptr<CLI::App> app = command(state, program_name);

  if (args.size() <= 1) {
    ParseExit exit;
    exit.status = 2;
    exit.err = app->help();
    return exit;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!text::is_valid_utf8(args[i])) {
      return usage_error(*app, *app, "invalid UTF-8 was detected in argument " + std::to_string(i));
    }
  }

  // The parser takes "--name=" with nothing after "=" as a request for the
  // next word; hand it an explicit empty value instead. A word that is the
  // value of the option before it is left as typed, whatever it looks like,
  // as is a word that the parser does not take for an option ("---=").
  std::vector<secret::Text> words;
  words.reserve(args.size() + 1);
  bool options_ended = false;
  bool is_value = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (i == 0 || options_ended || is_value) {
      is_value = false;
      words.emplace_back(arg);
      continue;
    }
    options_ended = arg == "--";
    is_value = awaits_value(arg);
    if (is_long_option(arg) && arg.size() > 3 && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      words.emplace_back(arg.substr(0, arg.size() - 1));
      words.emplace_back();
    } else {
      words.emplace_back(arg);
    }
  }
  if (std::optional<ParseExit> unknown = unknown_word(*app, words)) {
    return std::move(*unknown);
  }
  std::vector<const char*> argv;
  argv.reserve(words.size());
  for (const secret::Text& word : words) {
    argv.push_back(word.c_str());
  }
  try {
    app->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    ParseExit exit;
    exit.out = app->help();
    return exit;
  } catch (const CLI::CallForVersion& version) {
    ParseExit exit;
    exit.out = std::string(version.what()) + "\n";
    return exit;
  } catch (const CLI::ParseError& error) {
    return usage_error(*app, *selected_command(*app), error.what());
  }

  const auto chosen = app->get_subcommands();
  if (!chosen.empty() && chosen.front()->get_name() == "help") {
    return help_for(*app, state.help_topic);
  }

  auto extracted = extract(*app, state);
  if (auto* message = std::get_if<std::string>(&extracted)) {
    // Rendered with a freshly built definition, as for any usage error.
    ParserState fresh;
    auto definition = command(fresh, program_name);
    return usage_error(*definition, *definition, *message);
  }
  return std::get<Cli>(std::move(extracted));
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string_view>& args) {
  std::variant<Cli, ParseExit> parsed = parse_words(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    exit->err = without_fragments(std::move(exit->err), args);
  }
  return parsed;
}

namespace {

// `word` carries `secret` as itself, or as the value glued to an option.
void conceal_in_word(std::span<char> word, std::string_view secret) {
  const std::string_view text(word.data(), word.size());
  if (secret.empty() || text.size() < secret.size()) {
    return;
  }
  const bool whole = text == secret;
  const bool glued = text.front() == '-' && text.ends_with(secret);
  if (whole || glued) {
    std::fill(word.end() - static_cast<std::ptrdiff_t>(secret.size()), word.end(), 'x');
  }
}

// A note reference shows its ID; its fragment is the secret.
void conceal_reference(std::span<char> word, std::string_view reference) {
  const std::size_t hash = reference.find('#');
  if (hash == std::string_view::npos) {
    return;
  }
  const std::string_view text(word.data(), word.size());
  if (text == reference || (text.front() == '-' && text.ends_with(reference))) {
    std::fill(word.end() - static_cast<std::ptrdiff_t>(reference.size() - hash - 1), word.end(),
              'x');
  }
}

}  // namespace

void conceal_secrets(const Cli& cli, std::span<char*> argv) {
  const commands::SecretWords secrets = cli.command->secrets(cli.record);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == nullptr || argv[i][0] == '\0') {
      continue;
    }
    const std::span<char> word(argv[i], std::strlen(argv[i]));
    for (const std::string_view reference : secrets.references) {
      conceal_reference(word, reference);
    }
    for (const std::string_view secret : secrets.values) {
      conceal_in_word(word, secret);
    }
  }
}
