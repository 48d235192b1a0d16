// The HTTP layer under ApiClient: one libcurl easy handle that sends a request
// over HTTP/1.1 with exactly the headers the service gets, follows redirects
// by our own rules, picks the proxy from the environment and verifies TLS only
// against the compiled-in root set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error_chain.hpp"

namespace client {

enum class Method { Get, Post, Delete };

struct HttpRequest {
  Method method = Method::Get;
  // The URL text; it is parsed with the WHATWG parser before anything is sent.
  std::string url;
  // Sent as "application/json" when present.
  std::optional<std::string> body;
  // False: the body of a 2xx reply is left unread (the transfer stops there).
  bool read_success_body = true;
};

struct HttpReply {
  long status = 0;
  std::string body;
  // The HTTP layer's descriptions when the reply's body could not be read to
  // its end (status and headers did arrive).
  std::optional<std::vector<std::string>> body_failure;
};

// At most this many redirects are followed in a row; one more is a failure.
inline constexpr int MAX_REDIRECTS = 10;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // False when libcurl could not create its handle; nothing can be sent then.
  bool valid() const { return handle_ != nullptr; }

  // Sends the request and follows redirects. Fails with "Failed to send
  // request to server" when no final reply arrives, for whatever reason
  // (URL, name resolution, connection, TLS, proxy, redirect limit).
  Result<HttpReply> send(const HttpRequest& request);

 private:
  void* handle_ = nullptr;  // CURL*
};

}  // namespace client
