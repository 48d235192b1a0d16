#include "create.hpp"

namespace commands::create {

asio::awaitable<Status> execute(const std::string& /*server*/,
                                std::optional<std::string> /*content*/,
                                std::optional<std::string> /*file*/, std::string /*content_type*/,
                                std::optional<std::uint32_t> /*expires*/,
                                std::optional<std::int32_t> /*max_views*/,
                                std::optional<std::string> /*password*/, std::string /*output*/) {
  co_return ErrorChain("The create command is not available yet");
}

}  // namespace commands::create
