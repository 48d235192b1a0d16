// `view`: fetches a note, opens it locally and prints it or saves it.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "commands/command_records.hpp"
#include "support/error_chain.hpp"

namespace commands::view {

asio::awaitable<Status> execute(const std::string& server, const View& arguments);

}  // namespace commands::view
