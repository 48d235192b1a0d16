/*
 * Builds the store's two kinds of error, full and unavailable, and recognises the first by its
 * message text.
 */
#include <algorithm>

#include "store/store.hpp"

namespace store {
namespace {

constexpr const char* kFullMessage = "The note store is full";
constexpr const char* kUnavailableMessage = "The note store is unavailable";

}  // namespace

ErrorChain storage_full_error(std::vector<std::string> causes) {
  return ErrorChain(kFullMessage, std::move(causes));
}

ErrorChain unavailable_error(std::vector<std::string> causes) {
  return ErrorChain(kUnavailableMessage, std::move(causes));
}

// Searches the causes too, so a full store is still recognised when another message heads the
// chain.
bool is_storage_full(const ErrorChain& error) {
  const auto& causes = error.causes();
  return error.message() == kFullMessage ||
         std::find(causes.begin(), causes.end(), kFullMessage) != causes.end();
}

}  // namespace store
