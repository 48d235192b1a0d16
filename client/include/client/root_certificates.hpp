// The root certificates that the HTTP client trusts: a compiled-in copy of
// the Mozilla root set (generated into root_certificates.inc by
// scripts/generate-root-certificates). The system's trust store is never used.
#pragma once

#include <string_view>

namespace client {

// The PEM texts of all roots, concatenated.
std::string_view root_certificates();

}  // namespace client
