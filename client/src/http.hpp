// The HTTP layer under ApiClient: one libcurl easy handle that sends a request
// over HTTP/1.1 with exactly the headers the service gets, follows redirects
// by our own rules, picks the proxy from the environment and verifies TLS only
// against the compiled-in root set.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/buffer.hpp"
#include "support/error_chain.hpp"

namespace client {

enum class Method { Get, Post, Delete };

// A request body, written into libcurl's send buffer piece by piece while it
// is sent rather than built whole first: its length, known before anything is
// sent (it is the content-length), and a function that writes the body's
// bytes [offset, offset + out.size()) into `out`. A redirect that keeps the
// body asks for the same bytes again.
struct RequestBody {
  std::size_t length = 0;
  std::function<void(std::size_t offset, std::span<char> out)> write;
};

// A body that is one text held whole; the text must outlive the request.
RequestBody whole_body(std::string_view text);

struct HttpRequest {
  Method method = Method::Get;
  // The URL text; it is parsed with the WHATWG parser before anything is sent.
  std::string url;
  // Sent as "application/json" when present.
  std::optional<RequestBody> body;
  // False: the body of a 2xx reply is left unread (the transfer stops there).
  bool read_success_body = true;
};

struct HttpReply {
  long status = 0;
  // The reply's body in a frame for reading it in place (models::from_json_
  // in_place): models::READ_HEAD free bytes, the body, models::READ_TAIL free
  // bytes. Received straight into this buffer, which is never copied.
  memory::Buffer frame;
  // The HTTP layer's descriptions when the reply's body could not be read to
  // its end (status and headers did arrive).
  std::optional<std::vector<std::string>> body_failure;

  std::string_view body() const;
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
