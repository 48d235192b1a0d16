// `report`: sends an abuse report about one or more notes.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "commands/command_records.hpp"
#include "support/error_chain.hpp"

namespace commands::report {

asio::awaitable<Status> execute(const std::string& server, const Report& arguments);

}  // namespace commands::report
