/*
 * Matches scheme names exactly and case-sensitively, so callers must pass them in lower case and
 * without the colon; "HTTP" gets no default port.
 */
#include "scheme.hpp"

namespace url::detail {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

}  // namespace url::detail
