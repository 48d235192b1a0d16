#include "idna.hpp"

#include <unicode/uidna.h>

#include <climits>
#include <cstdint>

#include "ascii.hpp"

namespace url::detail {

namespace {

// The errors that ICU reports although URL hosts do not check them: hyphen
// positions (CheckHyphens off), empty labels and DNS lengths
// (VerifyDnsLength off). Whether the whole result is empty is checked by the
// caller.
constexpr std::uint32_t IGNORED_ERRORS =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// One converter for the process. ICU's UTS #46 objects are immutable once
// opened, so concurrent use from several threads is safe.
class Uts46 {
 public:
  Uts46() {
    UErrorCode status = U_ZERO_ERROR;
    idna_ = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
    if (U_FAILURE(status)) {
      idna_ = nullptr;
    }
  }
  ~Uts46() {
    if (idna_ != nullptr) {
      uidna_close(idna_);
    }
  }
  Uts46(const Uts46&) = delete;
  Uts46& operator=(const Uts46&) = delete;

  const UIDNA* get() const { return idna_; }

 private:
  UIDNA* idna_ = nullptr;
};

const UIDNA* converter() {
  static const Uts46 instance;
  return instance.get();
}

// An ASCII domain none of whose labels begins with "xn--" (in any case)
// needs no processing beyond lower-casing: every ASCII character is valid
// without the STD3 rules, and an ASCII-only name never meets the bidi or
// joiner rules.
bool is_plain_ascii_domain(std::string_view domain) {
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const char c = domain[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
    if (label_start && domain.size() - i >= 4 && to_ascii_lower(domain[i]) == 'x' &&
        to_ascii_lower(domain[i + 1]) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
      return false;
    }
    label_start = c == '.';
  }
  return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (is_plain_ascii_domain(domain)) {
    std::string lower(domain);
    for (char& c : lower) {
      c = to_ascii_lower(c);
    }
    return lower;
  }
  const UIDNA* idna = converter();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return std::nullopt;
  }
  const auto length = static_cast<std::int32_t>(domain.size());
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t written =
        uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~IGNORED_ERRORS) != 0) {
      return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

}  // namespace url::detail
