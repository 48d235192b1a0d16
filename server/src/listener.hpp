// The HTTP/1.1 listener on Boost.Beast: accepts connections (plain or TLS),
// reads requests under limits and time limits, hands each to the routes on a
// pool of threads of its own (the store blocks), and writes the replies.
//
// Threads: a small pool runs the io_context, one coroutine per connection on
// a strand of its own; route handling (and so every store call) runs on a
// separate blocking pool, so that an fsync never stalls other connections.
//
// Hostile clients get a clean JSON error where HTTP allows one, and the
// connection is closed; the service keeps serving:
// - a header over max_header_bytes: 431; a body over max_request_bytes: 413,
//   told from Content-Length before the body is read, or while reading a
//   chunked one; a request that is not HTTP: 400;
// - a header not complete within header_timeout, a body not complete within
//   body_timeout (a reply not taken within it), a kept-alive connection idle
//   for idle_timeout: closed;
// - beyond max_connections at once, a new connection gets 503 and is closed.
//
// SIGTERM or SIGINT: stop accepting, close idle connections, let the requests
// in flight finish, return. SIGHUP: read the TLS certificate and key again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "routes.hpp"
#include "store/store.hpp"
#include "support/error_chain.hpp"

namespace server {

struct ListenSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::size_t max_request_bytes = 16 * 1024 * 1024;
  std::size_t max_header_bytes = 16 * 1024;
  std::chrono::seconds header_timeout{10};
  std::chrono::seconds body_timeout{120};
  std::chrono::seconds idle_timeout{30};
  std::size_t max_connections = 4096;
  std::vector<std::string> trusted_proxies;
  std::string tls_cert;  // both empty: plain HTTP
  std::string tls_key;
  unsigned io_threads = 2;
  unsigned store_threads = 8;
  std::chrono::seconds sweep_interval{60};
  bool access_log = true;
};

// Listens, prints "Listening on http://HOST:PORT" (https with TLS; the port
// that was bound, when 0 was asked for) as the first line of standard output
// once connections are accepted, and serves until SIGTERM or SIGINT. Fails
// when it cannot listen or read the TLS files.
Status serve(const ListenSettings& settings, Routes& routes, store::Store& store);

}  // namespace server
