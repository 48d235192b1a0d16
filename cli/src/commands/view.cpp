#include "view.hpp"

namespace commands::view {

asio::awaitable<Status> execute(const std::string& /*server*/, std::string /*id*/,
                                std::optional<std::string> /*password*/,
                                std::optional<std::string> /*output*/) {
  co_return ErrorChain("The view command is not available yet");
}

}  // namespace commands::view
