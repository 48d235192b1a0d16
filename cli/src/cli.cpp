#include "cli.hpp"

#include "text/text.hpp"
#include "version.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

namespace {

// The values of every option and positional argument of every subcommand,
// where the parser stores what it matched before extraction into a Cli.
// Integer options are kept as text: they are read as strict decimal numbers
// by our own validator, since the parser's own conversion also takes hex and
// octal forms. What may carry a secret is secret::Text.
struct OptionValues {
  std::string server = DEFAULT_SERVER_URL;
  std::string sub_server;

  secret::Text content;
  std::string file;
  std::string content_type;
  std::string expires;
  std::string max_views;
  secret::Text create_password;
  std::string create_output;

  secret::Text view_id;
  secret::Text view_password;
  std::string view_output;

  std::vector<secret::Text> note_ids;
  std::string reason;
  std::string description;
  std::string report_email;
  secret::Text report_password;

  secret::Text delete_id;
  secret::Text token;

  std::string name;
  std::string contact_email;
  std::string subject;
  std::string message;

  std::vector<std::string> help_topic;
};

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

std::string note_example(std::string_view suffix) {
  return std::string("(e.g., abc123 or ") + DEFAULT_SERVER_URL + "/view/abc123#password" +
         std::string(suffix) + ")";
}

template <typename Target>
CLI::Option* add_text_option(CLI::App& app, const std::string& forms, Target& target,
                             const std::string& value_name, const std::string& help) {
  return app.add_option(forms, target, help)->type_name(value_name);
}

void add_server_option(CLI::App& app, std::string& target) {
  add_text_option(app, "--server", target, "SERVER", "Server URL")->default_str(DEFAULT_SERVER_URL);
}

// The full command definition. Built once to parse.
std::unique_ptr<CLI::App> command(OptionValues& values, const std::string& program_name) {
  auto app = std::make_unique<CLI::App>("CLI for QuillVault - Share encrypted notes", program_name);
  app->set_version_flag("-V,--version", std::string("quillvault ") + QUILLVAULT_VERSION);
  app->require_subcommand(1);
  add_server_option(*app, values.server);

  CLI::App* create = app->add_subcommand("create", "Create a new encrypted note");
  add_server_option(*create, values.sub_server);
  add_text_option(*create, "content", values.content, "CONTENT",
                  "Content to encrypt (reads from stdin if not provided)");
  add_text_option(*create, "-f,--file", values.file, "FILE", "Read content from file");
  add_text_option(*create, "-t,--content-type", values.content_type, "CONTENT_TYPE",
                  "Content type: markdown or plaintext")
      ->default_val("markdown");
  add_text_option(*create, "-e,--expires", values.expires, "EXPIRES",
                  "Expiry in days (0 for never, 1, 3, 7, 30)")
      ->default_val("7")
      ->check(integer_in_range(0, std::numeric_limits<std::uint32_t>::max()));
  add_text_option(*create, "-m,--max-views", values.max_views, "MAX_VIEWS",
                  "Max view count (0 for unlimited, 1, 3, 5)")
      ->default_val("0")
      ->check(integer_in_range(std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
  add_text_option(*create, "-p,--password", values.create_password, "PASSWORD",
                  "Use a specific password instead of generating one");
  add_text_option(*create, "-o,--output", values.create_output, "OUTPUT",
                  "Output format: text or json")
      ->default_val("text");

  CLI::App* view = app->add_subcommand("view", "View an encrypted note");
  add_server_option(*view, values.sub_server);
  add_text_option(*view, "id", values.view_id, "ID", "Note ID or full URL " + note_example(""))
      ->required();
  add_text_option(*view, "-p,--password", values.view_password, "PASSWORD",
                  "Password to decrypt the note (optional if provided in URL fragment)");
  add_text_option(*view, "-o,--output", values.view_output, "OUTPUT",
                  "Output decrypted content to file");

  CLI::App* report = app->add_subcommand("report", "Report abuse");
  add_server_option(*report, values.sub_server);
  report->add_option("note_ids", values.note_ids, "Note IDs or URLs to report " + note_example(""))
      ->type_name("NOTE_IDS");
  add_text_option(*report, "-r,--reason", values.reason, "REASON", "Reason for the report")
      ->required();
  add_text_option(*report, "-d,--description", values.description, "DESCRIPTION",
                  "Detailed description");
  add_text_option(*report, "-e,--email", values.report_email, "EMAIL", "Your email (optional)");
  add_text_option(*report, "-p,--password", values.report_password, "PASSWORD",
                  "Password to decrypt the note (highly recommended for verification)");

  CLI::App* del = app->add_subcommand("delete", "Delete a note using its deletion token");
  add_server_option(*del, values.sub_server);
  add_text_option(*del, "id", values.delete_id, "ID",
                  "Note ID or full URL " + note_example("||token"))
      ->required();
  add_text_option(*del, "-t,--token", values.token, "TOKEN",
                  "Deletion token (obtained when the note was created)");

  CLI::App* contact = app->add_subcommand("contact", "Send a contact form message");
  add_server_option(*contact, values.sub_server);
  add_text_option(*contact, "-n,--name", values.name, "NAME", "Your name")->required();
  add_text_option(*contact, "-e,--email", values.contact_email, "EMAIL", "Your email")->required();
  add_text_option(*contact, "-s,--subject", values.subject, "SUBJECT", "Subject")->required();
  add_text_option(*contact, "-m,--message", values.message, "MESSAGE", "Message")->required();

  CLI::App* help =
      app->add_subcommand("help", "Print this help or the help of the given subcommand");
  help->add_option("command", values.help_topic, "The subcommand whose help to print")
      ->type_name("COMMAND");

  return app;
}

template <typename Text>
std::optional<Text> optional_text(const CLI::App& app, const std::string& name, const Text& value) {
  if (app.get_option(name)->count() == 0) {
    return std::nullopt;
  }
  return value;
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

// Extraction: the parser's values into the record of the chosen subcommand.
std::variant<Cli, std::string> extract(const CLI::App& app, const OptionValues& values) {
  const auto chosen = app.get_subcommands();
  if (chosen.empty()) {
    return std::string("a subcommand is required but one was not provided");
  }
  const CLI::App& sub = *chosen.front();
  const std::string& name = sub.get_name();

  Cli cli;
  // The option given after the subcommand name wins over the one before it.
  cli.server = sub.get_option("--server")->count() > 0 ? values.sub_server : values.server;

  if (name == "create") {
    Create create;
    create.content = optional_text(sub, "content", values.content);
    create.file = optional_text(sub, "--file", values.file);
    create.content_type = values.content_type;
    create.expires = static_cast<std::uint32_t>(*text::read_decimal(values.expires));
    create.max_views = static_cast<std::int32_t>(*text::read_decimal(values.max_views));
    create.password = optional_text(sub, "--password", values.create_password);
    create.output = values.create_output;
    cli.subcommand = std::move(create);
  } else if (name == "view") {
    cli.subcommand = View{values.view_id, optional_text(sub, "--password", values.view_password),
                          optional_text(sub, "--output", values.view_output)};
  } else if (name == "report") {
    cli.subcommand = Report{values.note_ids, values.reason,
                            optional_text(sub, "--description", values.description),
                            optional_text(sub, "--email", values.report_email),
                            optional_text(sub, "--password", values.report_password)};
  } else if (name == "delete") {
    cli.subcommand = Delete{values.delete_id, optional_text(sub, "--token", values.token)};
  } else if (name == "contact") {
    cli.subcommand = Contact{values.name, values.contact_email, values.subject, values.message};
  } else {
    return "the subcommand '" + name + "' wasn't recognized";
  }
  return cli;
}

// The `help` subcommand: the help page of the top-level command or of the
// named subcommand.
ParseExit help_for(const CLI::App& app, const std::vector<std::string>& topic) {
  const CLI::App* command = &app;
  for (const std::string& word : topic) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : command->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == word) {
        next = sub;
      }
    }
    if (next == nullptr) {
      return usage_error(app, app, "unrecognized subcommand '" + word + "'");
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

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string_view>& args) {
  const std::string program_name = args.empty() ? "quillvault" : file_name(args.front());
  OptionValues values;
  std::unique_ptr<CLI::App> app = command(values, program_name);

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
    return help_for(*app, values.help_topic);
  }

  auto extracted = extract(*app, values);
  if (auto* message = std::get_if<std::string>(&extracted)) {
    // Rendered with a freshly built definition, as for any usage error.
    OptionValues fresh;
    auto definition = command(fresh, program_name);
    return usage_error(*definition, *definition, *message);
  }
  return std::get<Cli>(std::move(extracted));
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
  std::vector<std::string_view> secrets;
  std::vector<std::string_view> references;
  const auto add = [&secrets](const std::optional<secret::Text>& value) {
    if (value) {
      secrets.push_back(*value);
    }
  };
  if (const auto* create = std::get_if<Create>(&cli.subcommand)) {
    add(create->content);
    add(create->password);
  } else if (const auto* view = std::get_if<View>(&cli.subcommand)) {
    references.push_back(view->id);
    add(view->password);
  } else if (const auto* report = std::get_if<Report>(&cli.subcommand)) {
    references.insert(references.end(), report->note_ids.begin(), report->note_ids.end());
    add(report->password);
  } else if (const auto* del = std::get_if<Delete>(&cli.subcommand)) {
    references.push_back(del->id);
    add(del->token);
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == nullptr || argv[i][0] == '\0') {
      continue;
    }
    const std::span<char> word(argv[i], std::strlen(argv[i]));
    for (const std::string_view reference : references) {
      conceal_reference(word, reference);
    }
    for (const std::string_view secret : secrets) {
      conceal_in_word(word, secret);
    }
  }
}
