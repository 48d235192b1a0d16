// The command line: the Cli record that a parsed command line becomes, and
// the parser that builds it from the process's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The service's public address, the default of --server.
inline constexpr const char* DEFAULT_SERVER_URL = "https://quillvault.net";

struct Create {
  std::optional<std::string> content;
  std::optional<std::string> file;
  std::string content_type;
  std::optional<std::uint32_t> expires;
  std::optional<std::int32_t> max_views;
  std::optional<std::string> password;
  std::string output;
};

struct View {
  std::string id;
  std::optional<std::string> password;
  std::optional<std::string> output;
};

struct Report {
  std::vector<std::string> note_ids;
  std::string reason;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<std::string> password;
};

struct Delete {
  std::string id;
  std::optional<std::string> token;
};

struct Contact {
  std::string name;
  std::string email;
  std::string subject;
  std::string message;
};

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
