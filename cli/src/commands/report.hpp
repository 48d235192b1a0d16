// `report`: sends an abuse report about one or more notes.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../error_chain.hpp"

namespace commands::report {

asio::awaitable<Status> execute(const std::string& server, std::vector<std::string> note_ids,
                                std::string reason, std::optional<std::string> description,
                                std::optional<std::string> email,
                                std::optional<std::string> password);

}  // namespace commands::report
