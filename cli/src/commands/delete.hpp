// `delete`: removes a note with its deletion token.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "commands/command_records.hpp"
#include "support/error_chain.hpp"

// `delete` is a C++ keyword, so the module's namespace carries a trailing
// underscore.
namespace commands::delete_ {

asio::awaitable<Status> execute(const std::string& server, const Delete& arguments);

}  // namespace commands::delete_
