// Domain to ASCII: UTS #46 processing of a domain name through ICU, with
// the options that URL hosts use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace url::detail {

// Maps, normalizes and checks `domain` (well-formed UTF-8) and converts each
// label to its ASCII form. Nontransitional processing, with the bidi and
// joiner checks, without the STD3 rules, the hyphen checks and the DNS
// length checks. Returns nothing when the domain is not valid.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace url::detail
