// `create`: encrypts a text locally, uploads the sealed payload and prints
// the note's URLs.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "../error_chain.hpp"

namespace commands::create {

asio::awaitable<Status> execute(const std::string& server, std::optional<std::string> content,
                                std::optional<std::string> file, std::string content_type,
                                std::optional<std::uint32_t> expires,
                                std::optional<std::int32_t> max_views,
                                std::optional<std::string> password, std::string output);

}  // namespace commands::create
