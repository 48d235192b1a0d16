// Which address a request comes from: the peer's, unless the peer is a
// trusted proxy (--trusted-proxy), whose X-Forwarded-For header then names
// the client. Pure: no sockets, no lookups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "support/error_chain.hpp"

namespace server {

// An address ("127.0.0.1", "::1") or a network ("10.0.0.0/8", "fd00::/8").
class TrustedProxies {
 public:
  static Result<TrustedProxies> parse(const std::vector<std::string>& entries);
  bool contains(const boost::asio::ip::address& address) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// The client's address. From a trusted peer, X-Forwarded-For is read from its
// right end, each proxy appending the address it saw: the first entry that is
// not a trusted proxy is the client. A peer that is not trusted is the client
// whatever the header says, and so is a trusted peer whose header names no
// valid address.
std::string client_address(const boost::asio::ip::address& peer, std::string_view forwarded_for,
                           const TrustedProxies& trusted);

}  // namespace server
