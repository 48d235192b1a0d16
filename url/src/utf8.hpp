// Repairing byte strings into well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace url::detail {

// Returns `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD,
// one replacement per maximal ill-formed subpart, as a UTF-8 decoder does.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace url::detail
