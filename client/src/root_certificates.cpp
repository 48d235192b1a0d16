/*
 * Serves text embedded at compile time as a view that never expires.
 */
#include "client/root_certificates.hpp"

namespace client {

namespace {

constexpr char ROOT_CERTIFICATES[] =
#include "root_certificates.inc"
    ;

}  // namespace

std::string_view root_certificates() {
  // The subtracted byte is the array's terminating null.
  return std::string_view(ROOT_CERTIFICATES, sizeof ROOT_CERTIFICATES - 1);
}

}  // namespace client
