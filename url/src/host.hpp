// Host parsing and serialization: domains (through domain to ASCII), IPv4
// addresses in every number form that URLs accept, IPv6 addresses, and the
// opaque hosts of non-special URLs.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "url/url.hpp"

namespace url::detail {

// Parses the host text of a URL (still percent-encoded, as it appears in the
// input) and returns the host's serialization: IPv6 in brackets, IPv4 in
// dotted decimal, a domain in its ASCII form, or an opaque host with its
// code points percent-encoded. `is_opaque` is true for non-special URLs.
std::variant<std::string, ParseError> parse_host(std::string_view input, bool is_opaque);

}  // namespace url::detail
