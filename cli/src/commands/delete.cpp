#include "delete.hpp"

namespace commands::delete_ {

asio::awaitable<Status> execute(const std::string& /*server*/, std::string /*id*/,
                                std::optional<std::string> /*token*/) {
  co_return ErrorChain("The delete command is not available yet");
}

}  // namespace commands::delete_
