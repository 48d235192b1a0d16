/*
 * Decides which address counts as the client of a connection. The configured proxies are parsed
 * once into IPv4 and IPv6 network lists, a single address being stored as a /32 or /128 network.
 * For a request, the peer is looked up in those lists first; only if it is found is the forwarded
 * header walked from right to left, with the same lookup applied to each entry.
 */
#include "forwarded.hpp"

#include <boost/system/error_code.hpp>

namespace server {
namespace {

// Strips spaces and tabs, which may follow the commas of the header; an entry made of nothing else
// becomes empty and then fails to parse as an address.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  namespace ip = boost::asio::ip;
  TrustedProxies proxies;
  for (const std::string& entry : entries) {
    boost::system::error_code error;
    if (entry.find('/') == std::string::npos) {
      const ip::address address = ip::make_address(entry, error);
      if (!error && address.is_v4()) {
        proxies.v4_.push_back(ip::network_v4(address.to_v4(), 32));
      } else if (!error) {
        proxies.v6_.push_back(ip::network_v6(address.to_v6(), 128));
      }
    } else if (entry.find(':') == std::string::npos) {
      proxies.v4_.push_back(ip::make_network_v4(entry, error));
    } else {
      proxies.v6_.push_back(ip::make_network_v6(entry, error));
    }
    // Checked once for the three ways of parsing. The first bad entry ends the whole parse, so the
    // partly filled lists are dropped.
    if (error) {
      return ErrorChain("Invalid trusted proxy '" + entry + "': expected an address or a network");
    }
  }
  return proxies;
}

bool TrustedProxies::contains(const boost::asio::ip::address& address) const {
  // An IPv6 socket that also takes IPv4 reports such peers in mapped form. They are unwrapped so
  // that IPv4 entries match them; the recursion ends after one step, as the new address is IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return contains(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    for (const auto& network : v4_) {
      // Boost counts a network as a subnet only if its prefix is longer, so a /32 is not a subnet
      // of an equal /32. The address comparison makes single-address entries match.
      if (boost::asio::ip::network_v4(v4, 32).is_subnet_of(network) || network.address() == v4) {
        return true;
      }
    }
    return false;
  }
  const auto v6 = address.to_v6();
  for (const auto& network : v6_) {
    if (boost::asio::ip::network_v6(v6, 128).is_subnet_of(network) || network.address() == v6) {
      return true;
    }
  }
  return false;
}

std::string client_address(const boost::asio::ip::address& peer, std::string_view forwarded_for,
                           const TrustedProxies& trusted) {
  if (!trusted.contains(peer)) {
    return peer.to_string();
  }
  std::string client = peer.to_string();
  // With the header "A, B, C" where C is trusted and B is not, C is read first, then B, which is
  // returned; A is not looked at, since no trusted proxy vouches for it. If every entry is
  // trusted, the leftmost one is returned.
  while (!forwarded_for.empty()) {
    const std::size_t comma = forwarded_for.rfind(',');
    const std::string_view entry =
        trimmed(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    forwarded_for =
        comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(entry), error);
    // An entry that is empty or not an address ends the walk, and the result stays at the last
    // good hop, or at the peer if there was none.
    if (error) {
      break;
    }
    client = address.to_string();
    if (!trusted.contains(address)) {
      break;
    }
  }
  return client;
}

}  // namespace server
