// The records that the command line hands to the commands, one per
// subcommand, and the default of --server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
