#include "contact.hpp"

namespace commands::contact {

asio::awaitable<Status> execute(const std::string& /*server*/, std::string /*name*/,
                                std::string /*email*/, std::string /*subject*/,
                                std::string /*message*/) {
  co_return ErrorChain("The contact command is not available yet");
}

}  // namespace commands::contact
