// The service's routes: a request (method, target, body, the client's
// address) in, a reply (status, headers, body) out, over a note store. No
// sockets and no clock of its own: the listener (listener.hpp) reads requests
// from connections and writes the replies, and tests call `handle` directly.
//
// The API, under an optional base path (`/notes` serves `/notes/api/v1/...`):
//   POST   /api/v1/notes        201 {"id", "deletion_token"}
//   GET    /api/v1/notes/{id}   200 the note (this view counted), 404, 410
//   DELETE /api/v1/notes/{id}   {"deletion_token"}: 204, 401 wrong token, 404
//   POST   /api/v1/reports      201 {"id", "message"}
//   POST   /api/v1/contact      200 {"message"}
//   GET    /healthz             200 when the store answers, 503 otherwise
// Anything else is a JSON 404, or 405 for a known path with another method.
// Errors are {"error", "code"}; API replies are never cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/store.hpp"
#include "support/secret.hpp"

namespace server {

struct Request {
  std::string_view method;  // "GET", "POST", ...
  std::string_view target;  // the path and query as sent
  std::string_view body;
  std::string_view client;  // the address that the rate limit counts against
  // When the listener has one: the body inside a writable frame of
  // models::READ_HEAD bytes before it and models::READ_TAIL after it, in which
  // a request record is read in place (its bytes change) instead of in a
  // copy, so that a large note is held once less.
  std::span<char> body_frame = {};
};

using Header = std::pair<std::string, std::string>;

struct Reply {
  unsigned status = 200;
  // Besides Content-Length and Connection, which the listener sets.
  std::vector<Header> headers;
  secret::Text body;
  // The pattern of the route that answered ("-" for none), for the access
  // log, which never shows the target itself: it may hold a note's ID.
  std::string_view route = "-";
  // A failure on the service's side (the store's), for the log; never sent.
  std::string problem;
};

// A JSON error reply {"error", "code"} with the API's headers.
Reply error_reply(unsigned status, std::string_view error, std::string_view code);

// The bounds of what a note may ask for.
struct NoteLimits {
  // A note's expiry in days, when it gives one, is at most this.
  std::uint32_t max_expiry_days = 30;
  // Whether a note may never expire (expires_in_days null or 0, as the
  // client sends for "never"). When not, such a note is refused.
  bool allow_no_expiry = true;
  // A view limit, when a note gives one, is at most this.
  std::int32_t max_views = 100;
};

// Unix time for the store and replies; steady time for rate limits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t unix_seconds() = 0;
  virtual std::chrono::steady_clock::time_point steady() = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t unix_seconds() override;
  std::chrono::steady_clock::time_point steady() override;
};

// Creates per client address: a bucket of `burst` creates that refills at
// `per_minute` a minute. Zero `per_minute` lets every create through.
// Safe to call from several threads.
class RateLimiter {
 public:
  RateLimiter(std::uint32_t per_minute, std::uint32_t burst);
  bool allow(std::string_view client, std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point updated;
  };
  double per_second_;
  double burst_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// One row of the route table. `pattern` is a path below the base path whose
// segments are literal, or "{id}" (one segment, passed to the handler), or a
// final "{path...}" (the rest of the path, "/" included).
using Handler = std::function<Reply(const Request&, std::string_view captured)>;
struct Route {
  std::string_view method;
  std::string_view pattern;
  Handler handler;
};

class Routes {
 public:
  Routes(store::Store& store, std::string base_path, NoteLimits limits, Clock& clock,
         RateLimiter& create_limiter);

  // The reply to one request. Never fails: a failure is an error reply.
  Reply handle(const Request& request);

  // Adds a row after the API's (the browser page's routes).
  void add(Route route);

  // "" or "/" and segments without a final "/": where everything is served.
  const std::string& base_path() const { return base_path_; }

 private:
  Reply create_note(const Request& request);
  Reply view_note(std::string_view id);
  Reply delete_note(const Request& request, std::string_view id);
  Reply report_abuse(const Request& request);
  Reply contact(const Request& request);
  Reply health();

  store::Store& store_;
  std::string base_path_;
  NoteLimits limits_;
  Clock& clock_;
  RateLimiter& create_limiter_;
  std::vector<Route> table_;
};

// "" for no base path, otherwise "/" and segments without a final "/":
// "notes/" and "/notes/" give "/notes".
std::string normalized_base_path(std::string_view base_path);

}  // namespace server
