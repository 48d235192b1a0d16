// The command table: one row per subcommand, exported by the command's own
// file. The command line builds its parser from the rows, the entry runs the
// chosen row, and the process list loses the row's secrets; nothing else
// lists the commands.
//
// Adding a subcommand: a new file in this folder that defines its record,
// its `execute` and its row, one line in command_table.cpp, and its
// documentation (the man page, the README, the completions).
#pragma once

#include <any>
#include <asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error_chain.hpp"

namespace CLI {
class App;
}

namespace commands {

// The service's public address, the default of --server.
inline constexpr const char* DEFAULT_SERVER_URL = "https://quillvault.net";

// The words of a parsed command line that carry a secret: whole values (a
// password, a token, a note's text) and note references, whose fragment is
// the secret.
struct SecretWords {
  std::vector<std::string_view> values;
  std::vector<std::string_view> references;
};

// Reads the values that the parser stored into the command's record, once
// parsing has succeeded.
using RecordReader = std::function<std::any()>;

struct Command {
  std::string_view name;
  // The one line that the help pages show for the command.
  std::string_view description;
  // Declares the command's options and arguments (after --server) on its
  // subcommand of the parser, bound to storage that the returned reader
  // turns into the command's record.
  RecordReader (*define)(CLI::App& command);
  // Runs the command on its record (the std::any holds the command's own
  // record type).
  asio::awaitable<Status> (*execute)(const std::string& server, const std::any& record);
  // The record's texts that carry a secret.
  SecretWords (*secrets)(const std::any& record);
};

// A row from the typed functions of a command: `Define` returns a function
// that gives a Record, `Execute` takes the Record, `Secrets` lists its
// secret texts.
template <typename Record, auto Define, auto Execute, auto Secrets>
constexpr Command command_row(std::string_view name, std::string_view description) {
  return Command{
      name,
      description,
      [](CLI::App& command) -> RecordReader {
        auto read = Define(command);
        return [read = std::move(read)]() { return std::any(read()); };
      },
      [](const std::string& server, const std::any& record) {
        return Execute(server, std::any_cast<const Record&>(record));
      },
      [](const std::any& record) { return Secrets(std::any_cast<const Record&>(record)); },
  };
}

// Every command, in the order of the help page.
std::span<const Command> command_table();

}  // namespace commands
