#include "client/client.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "http.hpp"
#include "models/json.hpp"
#include "support/secret.hpp"
#include "text/text.hpp"

// How the operations are asynchronous: each one runs libcurl's blocking
// curl_easy_perform on the runtime worker thread that the awaiting command
// runs on, and completes when the reply is in. The command awaits the
// operation to its end and exactly one request is in flight per process, so
// no other task waits for that thread; libcurl resolves names on a thread of
// its own. Driving libcurl's multi interface from the runtime's reactor would
// free the worker while waiting, but would buy nothing here and costs a socket
// and timer bridge that has to be kept correct.

namespace client {

namespace {

constexpr const char* UNKNOWN_ERROR = "Unknown error";

// The standard reason phrases (RFC 9110 and the IANA status code registry).
constexpr std::pair<long, std::string_view> REASON_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reason_phrase(long status) {
  for (const auto& [code, phrase] : REASON_PHRASES) {
    if (code == status) {
      return phrase;
    }
  }
  return "<unknown status code>";
}

// The text shown for an error reply whose body is not a readable ApiError.
using Fallback = std::string_view (*)(long status);

std::string_view unknown_error(long /*status*/) {
  return UNKNOWN_ERROR;
}

std::string_view get_note_fallback(long status) {
  switch (status) {
    case 410:
      return "Note has expired or reached view limit";
    case 404:
      return "Note not found";
    default:
      return UNKNOWN_ERROR;
  }
}

std::string_view delete_note_fallback(long status) {
  switch (status) {
    case 401:
      return "Invalid deletion token";
    case 404:
      return "Note not found or already deleted";
    default:
      return UNKNOWN_ERROR;
  }
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// "Server error (404 Not Found): " + the service's `error` text, or the
// fallback text when the body cannot be read or is not an ApiError.
ErrorChain server_error(HttpReply& reply, Fallback fallback) {
  std::string text;
  bool have_text = false;
  if (!reply.body_failure) {
    auto read = models::from_json_in_place<models::ApiError>(reply.frame.span());
    if (auto* api_error = std::get_if<models::ApiError>(&read)) {
      text = std::move(api_error->error);
      have_text = true;
    }
  }
  if (!have_text) {
    text = fallback(reply.status);
  }
  return ErrorChain("Server error (" + std::to_string(reply.status) + " " +
                    std::string(reason_phrase(reply.status)) + "): " + text);
}

// Sends the request; a reply that is not a success, or whose body broke off,
// becomes the operation's failure.
Result<HttpReply> successful_reply(HttpClient& http, const HttpRequest& request,
                                   const char* context, Fallback fallback) {
  auto sent = http.send(request);
  if (!sent) {
    return std::move(sent).error();
  }
  HttpReply& reply = sent.value();
  if (!is_success(reply.status)) {
    return server_error(reply, fallback);
  }
  if (reply.body_failure) {
    return ErrorChain(context, std::move(*reply.body_failure));
  }
  return sent;
}

ErrorChain decoding_failure(const char* context, models::ReadError error) {
  return ErrorChain(context, {"error decoding response body", std::move(error.description)});
}

// Sends the request and decodes a success reply as Record.
template <typename Record>
Result<Record> exchange(HttpClient& http, const HttpRequest& request, const char* context,
                        Fallback fallback) {
  auto replied = successful_reply(http, request, context, fallback);
  if (!replied) {
    return std::move(replied).error();
  }
  auto read = models::from_json_in_place<Record>(replied.value().frame.span());
  if (auto* error = std::get_if<models::ReadError>(&read)) {
    return decoding_failure(context, std::move(*error));
  }
  return std::get<Record>(std::move(read));
}

// A request whose reply arrives in the frame that models::from_json_in_place
// reads; `progress` (or nothing) is told how its bodies go.
HttpRequest json_request(Method method, std::string url, std::optional<StreamedText> body,
                         ProgressListener* progress, bool read_success_body = true) {
  HttpRequest request{method, std::move(url), std::move(body), read_success_body};
  request.reply_room_before = models::READ_HEAD;
  request.reply_room_after = models::READ_TAIL;
  request.progress = progress;
  return request;
}

ErrorChain no_http_client() {
  return ErrorChain::fatal("the HTTP client could not be created (libcurl failed to initialize)");
}

}  // namespace

ApiClient::ApiClient(std::string_view server, std::unique_ptr<ProgressListener> progress)
    : base_url_(text::without_trailing_slashes(server)),
      http_(std::make_unique<HttpClient>()),
      progress_(std::move(progress)) {}

ApiClient::~ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;

asio::awaitable<Result<models::CreateNoteResponse>> ApiClient::create_note(
    models::CreateNoteRequest request) {
  if (!http_->valid()) {
    co_return no_http_client();
  }
  const std::string body = models::to_json(request);
  const HttpRequest http_request =
      json_request(Method::Post, base_url_ + "/api/v1/notes", whole_body(body), progress_.get());
  co_return exchange<models::CreateNoteResponse>(
      *http_, http_request, "Failed to parse create note response", &unknown_error);
}

asio::awaitable<Result<models::CreateNoteResponse>> ApiClient::create_note(
    models::CreateNoteRequest request, StreamedText encrypted_content) {
  if (!http_->valid()) {
    co_return no_http_client();
  }
  // The body is the record's JSON head, the text, and its tail, written into
  // libcurl's send buffer as it asks for them.
  const models::JsonAroundText json = models::to_json_around_encrypted_content(request);
  const std::size_t text_end = json.head.size() + encrypted_content.length;
  StreamedText body;
  body.length = text_end + json.tail.size();
  body.write = [&](std::size_t offset, std::span<char> out) {
    while (!out.empty()) {
      std::size_t count = 0;
      if (offset < json.head.size()) {
        count = std::min(out.size(), json.head.size() - offset);
        std::memcpy(out.data(), json.head.data() + offset, count);
      } else if (offset < text_end) {
        count = std::min(out.size(), text_end - offset);
        encrypted_content.write(offset - json.head.size(), out.first(count));
      } else {
        count = out.size();
        std::memcpy(out.data(), json.tail.data() + (offset - text_end), count);
      }
      offset += count;
      out = out.subspan(count);
    }
  };
  const HttpRequest http_request =
      json_request(Method::Post, base_url_ + "/api/v1/notes", std::move(body), progress_.get());
  co_return exchange<models::CreateNoteResponse>(
      *http_, http_request, "Failed to parse create note response", &unknown_error);
}

asio::awaitable<Result<FetchedNote>> ApiClient::get_note(std::string note_id) {
  if (!http_->valid()) {
    co_return no_http_client();
  }
  constexpr const char* CONTEXT = "Failed to parse note response";
  const HttpRequest http_request = json_request(Method::Get, base_url_ + "/api/v1/notes/" + note_id,
                                                std::nullopt, progress_.get());
  auto replied = successful_reply(*http_, http_request, CONTEXT, &get_note_fallback);
  if (!replied) {
    co_return std::move(replied).error();
  }
  memory::Buffer& frame = replied.value().frame;
  auto read = models::from_json_in_place<models::NoteResponseInPlace>(frame.span());
  if (auto* error = std::get_if<models::ReadError>(&read)) {
    co_return decoding_failure(CONTEXT, std::move(*error));
  }
  // Moving the buffer keeps its bytes where they are, so the view stays valid.
  co_return FetchedNote{std::move(frame), std::get<models::NoteResponseInPlace>(std::move(read))};
}

asio::awaitable<Status> ApiClient::delete_note(std::string note_id, secret::Text deletion_token) {
  if (!http_->valid()) {
    co_return no_http_client();
  }
  const models::DeleteNoteRequest record{std::move(deletion_token)};
  const secret::Text body = models::to_json(record);
  const HttpRequest http_request =
      json_request(Method::Delete, base_url_ + "/api/v1/notes/" + note_id, whole_body(body),
                   progress_.get(), /*read_success_body=*/false);
  auto sent = http_->send(http_request);
  if (!sent) {
    co_return std::move(sent).error();
  }
  if (!is_success(sent.value().status)) {
    co_return server_error(sent.value(), &delete_note_fallback);
  }
  co_return Status();
}

asio::awaitable<Result<models::AbuseReportResponse>> ApiClient::report_abuse(
    models::AbuseReportRequest request) {
  if (!http_->valid()) {
    co_return no_http_client();
  }
  const secret::Text body = models::to_json(request);
  const HttpRequest http_request =
      json_request(Method::Post, base_url_ + "/api/v1/reports", whole_body(body), progress_.get());
  co_return exchange<models::AbuseReportResponse>(
      *http_, http_request, "Failed to parse abuse report response", &unknown_error);
}

asio::awaitable<Result<models::ContactResponse>> ApiClient::contact(
    models::ContactRequest request) {
  if (!http_->valid()) {
    co_return no_http_client();
  }
  const std::string body = models::to_json(request);
  const HttpRequest http_request =
      json_request(Method::Post, base_url_ + "/api/v1/contact", whole_body(body), progress_.get());
  co_return exchange<models::ContactResponse>(*http_, http_request,
                                              "Failed to parse contact response", &unknown_error);
}

}  // namespace client
