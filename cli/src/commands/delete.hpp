// `delete`: removes a note with its deletion token.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "../error_chain.hpp"

// `delete` is a C++ keyword, so the module's namespace carries a trailing
// underscore.
namespace commands::delete_ {

asio::awaitable<Status> execute(const std::string& server, std::string id,
                                std::optional<std::string> token);

}  // namespace commands::delete_
