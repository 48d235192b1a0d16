#include "report.hpp"

namespace commands::report {

asio::awaitable<Status> execute(const std::string& /*server*/,
                                std::vector<std::string> /*note_ids*/, std::string /*reason*/,
                                std::optional<std::string> /*description*/,
                                std::optional<std::string> /*email*/,
                                std::optional<std::string> /*password*/) {
  co_return ErrorChain("The report command is not available yet");
}

}  // namespace commands::report
