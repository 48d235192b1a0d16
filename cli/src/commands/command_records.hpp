// The records that the command line hands to the commands, one per
// subcommand, and the default of --server. What may carry a secret (a note's
// text, a password, a token, a note reference with its fragment) is
// secret::Text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/secret.hpp"

// The service's public address, the default of --server.
inline constexpr const char* DEFAULT_SERVER_URL = "https://quillvault.net";

struct Create {
  std::optional<secret::Text> content;
  std::optional<std::string> file;
  std::string content_type;
  std::optional<std::uint32_t> expires;
  std::optional<std::int32_t> max_views;
  std::optional<secret::Text> password;
  std::string output;
};

struct View {
  secret::Text id;
  std::optional<secret::Text> password;
  std::optional<std::string> output;
};

struct Report {
  std::vector<secret::Text> note_ids;
  std::string reason;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<secret::Text> password;
};

struct Delete {
  secret::Text id;
  std::optional<secret::Text> token;
};

struct Contact {
  std::string name;
  std::string email;
  std::string subject;
  std::string message;
};
