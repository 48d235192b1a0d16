// `contact`: sends a contact-form message to the service's operators.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "commands/command.hpp"
#include "support/error_chain.hpp"

namespace commands::contact {

struct Contact {
  std::string name;
  std::string email;
  std::string subject;
  std::string message;
};

asio::awaitable<Status> execute(const std::string& server, const Contact& arguments);

// The command's row of the command table.
const Command& row();

}  // namespace commands::contact
