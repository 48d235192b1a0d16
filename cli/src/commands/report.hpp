// `report`: sends an abuse report about one or more notes.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace commands::report {

struct Report {
  // Note IDs or URLs; the first fragment may hold the password.
  std::vector<secret::Text> note_ids;
  std::string reason;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<secret::Text> password;
  // A file whose first line is the password.
  std::optional<std::string> password_file;
};

asio::awaitable<Status> execute(const std::string& server, const Report& arguments);

// The command's row of the command table.
const Command& row();

}  // namespace commands::report
