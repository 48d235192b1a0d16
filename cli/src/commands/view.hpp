// `view`: fetches a note, opens it locally and prints it or saves it.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "../error_chain.hpp"

namespace commands::view {

asio::awaitable<Status> execute(const std::string& server, std::string id,
                                std::optional<std::string> password,
                                std::optional<std::string> output);

}  // namespace commands::view
