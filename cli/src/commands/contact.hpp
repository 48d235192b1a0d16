// `contact`: sends a contact-form message to the service's operators.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "commands/command_records.hpp"
#include "support/error_chain.hpp"

namespace commands::contact {

asio::awaitable<Status> execute(const std::string& server, const Contact& arguments);

}  // namespace commands::contact
