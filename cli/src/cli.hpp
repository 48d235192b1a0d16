// The command line: the Cli record that a parsed command line becomes, and
// the parser that builds it from the process's arguments.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "commands/command_records.hpp"

struct Cli {
  std::string server;
  std::variant<Create, View, Report, Delete, Contact> subcommand;
};

// Parsing ended without a Cli: help, version or a usage error. The texts are
// what must be written to standard output and standard error, and `status`
// is the exit status (0 for help and version, 2 for usage errors).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process's argument vector (args[0] is the program path). Writes
// nothing itself.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);
