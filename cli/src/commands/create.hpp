// `create`: encrypts a text locally, uploads the sealed payload and prints
// the note's URLs.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "commands/command_records.hpp"
#include "support/error_chain.hpp"

namespace commands::create {

asio::awaitable<Status> execute(const std::string& server, const Create& arguments);

}  // namespace commands::create
