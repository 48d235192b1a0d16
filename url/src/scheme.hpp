// The special schemes and their default ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace url::detail {

// ftp, file, http, https, ws and wss.
bool is_special_scheme(std::string_view scheme);

// 21 for ftp, 80 for http and ws, 443 for https and wss; none otherwise
// (file included).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace url::detail
