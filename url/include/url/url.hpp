// A URL parser after the WHATWG URL Standard: the basic URL parser with and
// without a base, the serializer, the component getters of the Standard's
// API, and the origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace url {

// Why a parse failed. Each kind has one fixed description (see describe).
enum class ParseError {
  RelativeUrlWithoutBase,          // "relative URL without a base"
  EmptyHost,                       // "empty host"
  InvalidPort,                     // "invalid port number"
  InvalidIpv4Address,              // "invalid IPv4 address"
  InvalidIpv6Address,              // "invalid IPv6 address"
  InvalidDomainCharacter,          // "invalid domain character"
  InvalidInternationalDomainName,  // "invalid international domain name"
  Overflow,                        // "URLs more than 4 GB are not supported"
};

std::string_view describe(ParseError error);

// A parsed URL record. The getters return the components as the Standard's
// URL API reports them (href, protocol, username, password, host, hostname,
// port, pathname, search, hash, origin).
class Url {
 public:
  std::string href() const;      // the serialization
  std::string protocol() const;  // scheme followed by ":"
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // host and, when not default, ":" and port
  std::string hostname() const;  // serialized host, IPv6 in brackets; "" without host
  std::string port() const;      // decimal port or ""
  std::string pathname() const;  // serialized path
  std::string search() const;    // "" or "?" + query (empty query gives "")
  std::string hash() const;      // "" or "#" + fragment (empty fragment gives "")
  std::string origin() const;    // serialized origin; "null" when opaque

  bool has_host() const { return host_.has_value(); }
  bool is_special() const;
  std::optional<std::uint16_t> port_number() const { return port_; }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized host
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` against an optional base URL.
std::variant<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace url
