// The HTTP layer under ApiClient: one libcurl easy handle that sends a request
// over HTTP/1.1 with exactly the headers the service gets, follows redirects
// by our own rules, picks the proxy from the environment and verifies TLS only
// against the compiled-in root set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/progress.hpp"
#include "client/streamed_text.hpp"
#include "memory/buffer.hpp"
#include "support/error_chain.hpp"

namespace client {

enum class Method { Get, Post, Delete };

// A body that is one text held whole; the text must outlive the request.
StreamedText whole_body(std::string_view text);

struct HttpRequest {
  Method method = Method::Get;
  // The URL text; it is parsed with the WHATWG parser before anything is sent.
  std::string url;
  // Sent as "application/json" when present.
  std::optional<StreamedText> body;
  // False: the body of a 2xx reply is left unread (the transfer stops there).
  bool read_success_body = true;
  // The free bytes that the reply's frame keeps before and after its body,
  // for a reader that works in them (reading in place).
  std::size_t reply_room_before = 0;
  std::size_t reply_room_after = 0;
  // Told how the bodies of each exchange go, when present; not owned.
  ProgressListener* progress = nullptr;
};

struct HttpReply {
  long status = 0;
  // The reply's body in a frame: the request's reply_room_before free bytes,
  // the body, its reply_room_after free bytes. Received straight into this
  // buffer, which is never copied.
  memory::Buffer frame;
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
