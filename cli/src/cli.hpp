// The command line: the Cli record that a parsed command line becomes, and
// the parser that builds it from the process's arguments.
#pragma once

#include <any>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command.hpp"

// A parsed command line: the server, the chosen row of the command table and
// the record that the row's `execute` takes.
struct Cli {
  std::string server;
  const commands::Command* command = nullptr;
  std::any record;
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
// nothing itself. The words are read where they are; every copy made of them
// is secret::Text or freed through the wiping heap. A usage error quotes a
// word with its fragment (what follows its first "#") replaced by "…", and
// answers a note URL given in the place of the command with the commands
// that take it.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string_view>& args);

// Overwrites, in the process's own argument vector (what the process list
// shows), every word that carries a secret of `cli`: a note's text, a
// password or a token given as an option or an argument (the whole word, or
// the value after "--password=" or "-p"), and the fragment of a note
// reference (the ID before "#" stays readable). Each secret byte becomes
// "x", so the words keep their lengths.
void conceal_secrets(const Cli& cli, std::span<char*> argv);
