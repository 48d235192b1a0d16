// The URL record's getters, the serializer and the origin.
#include <string>
#include <variant>

#include "scheme.hpp"
#include "url/url.hpp"

namespace url {

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseError::EmptyHost:
      return "empty host";
    case ParseError::InvalidPort:
      return "invalid port number";
    case ParseError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::InvalidInternationalDomainName:
      return "invalid international domain name";
    case ParseError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

bool Url::is_special() const {
  return detail::is_special_scheme(scheme_);
}

// Credentials and port are written only when a host is present. Without one, path segments "" and
// "a" serialize as "/.//a" after the scheme, while an opaque path is appended verbatim.
std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // A password alone still needs the separator, giving ":pw@"; a username alone gives "user@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ":";
        out += password_;
      }
      out += "@";
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without the "/." the path's leading "//" would read back as a host.
    out += "/.";
  }
  out += pathname();
  // Tests presence, not content: an empty query still writes its "?", though search() returns an
  // empty string for it. The fragment and hash() differ in the same way.
  if (query_) {
    out += "?";
    out += *query_;
  }
  if (fragment_) {
    out += "#";
    out += *fragment_;
  }
  return out;
}

std::string Url::protocol() const {
  return scheme_ + ":";
}

std::string Url::host() const {
  if (!host_) {
    return std::string();
  }
  if (!port_) {
    return *host_;
  }
  return *host_ + ":" + std::to_string(*port_);
}

// An absent host and an empty one both return an empty string here; only href() tells them apart,
// by writing "//".
std::string Url::hostname() const {
  return host_.value_or(std::string());
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

// Each segment brings its own leading slash, so no segments give "" and a single empty segment
// gives "/".
std::string Url::pathname() const {
  if (opaque_path_) {
    return opaque_path_text_;
  }
  std::string out;
  for (const std::string& segment : path_) {
    out += "/";
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) {
    return std::string();
  }
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) {
    return std::string();
  }
  return "#" + *fragment_;
}

// The recursion goes one level deep at most, because the inner scheme must be http, https or file.
// An inner file URL passes that check but still yields "null" from its own call.
std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL has the origin of the URL in its path, when that is an
    // http, https or file URL.
    const std::variant<Url, ParseError> inner = parse(pathname());
    const Url* inner_url = std::get_if<Url>(&inner);
    // The pointer is null when parsing the path failed, so it must be tested before scheme_ is
    // read.
    if (inner_url != nullptr && (inner_url->scheme_ == "http" || inner_url->scheme_ == "https" ||
                                 inner_url->scheme_ == "file")) {
      return inner_url->origin();
    }
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    // host() appends ":port" when a port is stored, so the port is part of the origin.
    return scheme_ + "://" + host();
  }
  return "null";
}

}  // namespace url
