// The root set of the test build of ApiClient: the Mozilla set plus a CA made
// for the tests at build time, so that the tests can show a certificate that
// the compiled-in set covers being accepted (and one it does not refused).
#include "client/root_certificates.hpp"

namespace client {

namespace {

constexpr char ROOT_CERTIFICATES[] =
#include "test_root_certificates.inc"
    ;

}  // namespace

std::string_view root_certificates() {
  return std::string_view(ROOT_CERTIFICATES, sizeof ROOT_CERTIFICATES - 1);
}

}  // namespace client
