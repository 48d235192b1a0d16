// `contact`: sends a contact-form message to the service's operators.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "../error_chain.hpp"

namespace commands::contact {

asio::awaitable<Status> execute(const std::string& server, std::string name, std::string email,
                                std::string subject, std::string message);

}  // namespace commands::contact
