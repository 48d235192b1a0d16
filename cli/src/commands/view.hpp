// `view`: fetches a note, opens it locally and prints it or saves it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace commands::view {

struct View {
  // A note ID or URL; its fragment may hold the password.
  secret::Text id;
  std::optional<secret::Text> password;
  std::optional<std::string> output;
  // A file whose first line is the password.
  std::optional<std::string> password_file;
  // --copy: the note goes to the clipboard instead, which is cleared after
  // `clear_after` seconds (0: never).
  bool copy = false;
  std::uint32_t clear_after = 0;
};

asio::awaitable<Status> execute(const std::string& server, const View& arguments);

// The command's row of the command table.
const Command& row();

}  // namespace commands::view
