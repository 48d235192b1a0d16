// `create`: encrypts a text locally, uploads the sealed payload and prints
// the note's URLs.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace commands::create {

struct Create {
  std::optional<secret::Text> content;
  std::optional<std::string> file;
  std::string content_type;
  std::optional<std::uint32_t> expires;
  std::optional<std::int32_t> max_views;
  std::optional<secret::Text> password;
  std::string output;
  // A file whose first line is the password.
  std::optional<std::string> password_file;
  // --copy: the share URL goes to the clipboard as well, which is cleared
  // after `clear_after` seconds (0: never).
  bool copy = false;
  std::uint32_t clear_after = 0;
  // Whether the share URL is also drawn as a QR code on standard error.
  bool qr = false;
};

asio::awaitable<Status> execute(const std::string& server, const Create& arguments);

// The command's row of the command table.
const Command& row();

}  // namespace commands::create
