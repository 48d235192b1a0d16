// `delete`: removes a note with its deletion token.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "support/error_chain.hpp"
#include "support/secret.hpp"

// `delete` is a C++ keyword, so the module's namespace carries a trailing
// underscore.
namespace commands::delete_ {

struct Delete {
  // A note ID or URL; its fragment may hold the token after "||".
  secret::Text id;
  std::optional<secret::Text> token;
};

asio::awaitable<Status> execute(const std::string& server, const Delete& arguments);

// The command's row of the command table.
const Command& row();

}  // namespace commands::delete_
