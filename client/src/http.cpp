#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include <openssl/evp.h>

#include "client/root_certificates.hpp"
#include "support/secret.hpp"
#include "url/url.hpp"

namespace client {

namespace {

constexpr const char* SEND_FAILURE = "Failed to send request to server";

// What one request-reply exchange (one hop of a redirect chain) produced.
struct Exchange {
  CURL* handle = nullptr;
  bool read_success_body = true;
  long status = 0;
  bool headers_complete = false;  // the final (non-1xx) header block has ended
  bool body_skipped = false;      // the transfer was stopped on purpose at a 2xx body
  std::optional<std::string> location;
  std::size_t room_before = 0;  // free bytes before the body in `frame`
  std::size_t room_after = 0;   // free bytes kept after it
  memory::Buffer frame;         // room_before free bytes, then the body as it arrives
  bool out_of_memory = false;
  const StreamedText* upload = nullptr;
  std::size_t upload_offset = 0;
  ProgressListener* progress = nullptr;
  bool upload_reported_whole = false;  // the last report of the request body is made
  CURLcode code = CURLE_OK;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Called by libcurl for every header line of every response, including
// interim 1xx responses; a blank line ends a header block. libcurl also hands
// over the trailer fields of a chunked body here: they come after the final
// header block and are not header fields, so a Location among them is no
// redirect.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (exchange.headers_complete) {
    return size * count;
  }
  if (line.starts_with("HTTP/")) {
    exchange.location.reset();
    exchange.headers_complete = false;
  } else if (trim_whitespace(line).empty()) {
    long status = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      exchange.status = status;
      exchange.headers_complete = true;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (!exchange.location && equals_ignoring_case(line.substr(0, colon), "location")) {
      exchange.location = std::string(trim_whitespace(line.substr(colon + 1)));
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!exchange.read_success_body && is_success(exchange.status)) {
    // Returning less than given stops the transfer: this body is not wanted.
    exchange.body_skipped = true;
    return 0;
  }
  memory::Buffer& frame = exchange.frame;
  if (frame.size() == 0) {
    // Room for the announced length and the reading frame at once, rather
    // than growing; an implausible announcement is not trusted beyond 1 GiB.
    curl_off_t announced = -1;
    curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::size_t room = exchange.room_before + length + exchange.room_after;
    if (announced > 0 && announced <= (curl_off_t{1} << 30)) {
      room = std::max(
          room, exchange.room_before + static_cast<std::size_t>(announced) + exchange.room_after);
    }
    if (!frame.reserve(room) || !frame.resize(exchange.room_before)) {
      exchange.out_of_memory = true;
      return 0;
    }
  }
  const std::size_t used = frame.size();
  // Room for the reading frame's tail is kept after the body; a body longer
  // than announced (or not announced) doubles the room.
  const std::size_t needed = used + length + exchange.room_after;
  if (needed > frame.capacity() && !frame.reserve(std::max(needed, 2 * frame.capacity()))) {
    exchange.out_of_memory = true;
    return 0;
  }
  if (!frame.resize(used + length)) {
    exchange.out_of_memory = true;
    return 0;
  }
  std::memcpy(frame.data() + used, data, length);
  return length;
}

// Called by libcurl for the next piece of the request body.
std::size_t on_upload(char* out, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const StreamedText& body = *exchange.upload;
  const std::size_t length = std::min(size * count, body.length - exchange.upload_offset);
  if (length > 0) {
    body.write(exchange.upload_offset, std::span(out, length));
    exchange.upload_offset += length;
  }
  return length;
}

// Called by libcurl when it has to send the body again from some offset (a
// connection that it reuses turned out closed, for instance).
int on_upload_seek(void* user, curl_off_t offset, int origin) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > exchange.upload->length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  exchange.upload_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called by libcurl whenever bytes have moved and about once a second while
// none do (never when the exchange has no listener). The request body is
// reported from its first byte that libcurl takes to its last one sent, the
// reply body once the final header block has ended, unless it is left unread.
int on_transfer_info(void* user, curl_off_t /*download_total*/, curl_off_t downloaded,
                     curl_off_t /*upload_total*/, curl_off_t uploaded) {
  auto& exchange = *static_cast<Exchange*>(user);
  const auto count = [](curl_off_t bytes) {
    return static_cast<std::uint64_t>(std::max(bytes, curl_off_t{0}));
  };
  if (exchange.headers_complete) {
    if (!exchange.read_success_body && is_success(exchange.status)) {
      return 0;
    }
    TransferProgress now{Direction::Receiving, count(downloaded), std::nullopt};
    curl_off_t announced = -1;
    curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0) {
      now.total = count(announced);
    }
    exchange.progress->progress(now);
  } else if (exchange.upload != nullptr && exchange.upload_offset > 0 &&
             !exchange.upload_reported_whole) {
    const std::uint64_t length = exchange.upload->length;
    const std::uint64_t sent = std::min(count(uploaded), length);
    exchange.upload_reported_whole = sent == length;
    exchange.progress->progress({Direction::Sending, sent, length});
  }
  return 0;
}

// libcurl's own descriptions of a failure: the general text of the code and,
// when it says more, the detail it wrote into the error buffer.
std::vector<std::string> curl_descriptions(const Exchange& exchange) {
  std::vector<std::string> descriptions{curl_easy_strerror(exchange.code)};
  const std::string detail = exchange.error_buffer;
  if (!detail.empty() && detail != descriptions.front()) {
    descriptions.push_back(detail);
  }
  return descriptions;
}

ErrorChain send_failure(std::string first, std::vector<std::string> more) {
  more.insert(more.begin(), std::move(first));
  return ErrorChain(SEND_FAILURE, std::move(more));
}

// Why a parsed URL cannot be requested, or nothing when it can.
std::optional<std::string> unusable(const url::Url& target) {
  if (target.scheme() != "http" && target.scheme() != "https") {
    return "URL scheme is not http or https: \"" + target.scheme() + "\"";
  }
  if (!target.has_host()) {
    return std::string("URL has no host");
  }
  return std::nullopt;
}

// The URL that libcurl gets: the WHATWG serialization without credentials
// (no authorization is ever sent) and without the fragment (never sent). In a
// serialization every "#" before the fragment and every "@" inside the
// credentials is percent-encoded, so the first of each marks the boundary.
std::string wire_url(const url::Url& target) {
  std::string href = target.href();
  if (const auto hash = href.find('#'); hash != std::string::npos) {
    href.resize(hash);
  }
  if (!target.username().empty() || !target.password().empty()) {
    const std::size_t authority = target.scheme().size() + 3;  // after "scheme://"
    const std::size_t at = href.find('@', authority);
    href.erase(authority, at + 1 - authority);
  }
  return href;
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// The proxy for a request of this scheme, by the usual rules of HTTP clients:
// "<scheme>_proxy", then its upper-case spelling, then "all_proxy" and
// "ALL_PROXY"; "" for none. libcurl itself reads "http_proxy" only in lower
// case, so the choice is made here and handed to it. Under CGI a request
// header "Proxy:" arrives as HTTP_PROXY, so that spelling is ignored when
// REQUEST_METHOD says the program runs as a CGI script.
std::string proxy_for(const std::string& scheme) {
  const bool https = scheme == "https";
  if (const char* value = environment(https ? "https_proxy" : "http_proxy")) {
    return value;
  }
  if (https || std::getenv("REQUEST_METHOD") == nullptr) {
    if (const char* value = environment(https ? "HTTPS_PROXY" : "HTTP_PROXY")) {
      return value;
    }
  }
  for (const char* name : {"all_proxy", "ALL_PROXY"}) {
    if (const char* value = environment(name)) {
      return value;
    }
  }
  return "";
}

// The "proxy-authorization" header line for the login that a proxy URL
// carries ("http://user:password@host:port"), or "" when it carries none.
// libcurl would send the same Basic value, but under the name
// "Proxy-Authorization"; given by us, its own is left out. The user and the
// password are percent-decoded by libcurl's URL parser, the one that reads
// the proxy URL itself.
secret::Text proxy_authorization(const std::string& proxy) {
  if (proxy.empty()) {
    return {};
  }
  CURLU* parts = curl_url();
  if (parts == nullptr) {
    return {};
  }
  secret::Text login;
  char* user = nullptr;
  char* password = nullptr;
  if (curl_url_set(parts, CURLUPART_URL, proxy.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK) {
    curl_url_get(parts, CURLUPART_PASSWORD, &password, CURLU_URLDECODE);
    const std::string_view pass = password != nullptr ? password : "";
    login.reserve(std::strlen(user) + 1 + pass.size());
    login.append(user).append(":").append(pass);
  }
  for (char* part : {user, password}) {
    if (part != nullptr) {
      secret::wipe_bytes(part, std::strlen(part));
      curl_free(part);
    }
  }
  curl_url_cleanup(parts);
  if (login.empty()) {
    return {};
  }
  const std::string_view name = "proxy-authorization: Basic ";
  secret::Text line(name);
  line.resize(name.size() + 4 * ((login.size() + 2) / 3) + 1);
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data() + name.size()),
                                     reinterpret_cast<const unsigned char*>(login.data()),
                                     static_cast<int>(login.size()));
  line.resize(name.size() + static_cast<std::size_t>(length));
  return line;
}

// The hosts that bypass the proxy, from "no_proxy" or "NO_PROXY".
std::string no_proxy_list() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = environment(name)) {
      return value;
    }
  }
  return "";
}

// Settings of the handle that are the same for every request.
bool configure(CURL* handle) {
  const char* no_file = nullptr;
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
  };
  // Signals are not used for name-resolution time-outs; the program is threaded.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  // Redirects are followed by HttpClient::send with our own method rules.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The path is already normalized by the WHATWG parser; send it as it is.
  set(CURLOPT_PATH_AS_IS, 1L);
  // The header callback sees only the responses of the server, not a proxy's
  // answer to CONNECT.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Our header lines go to the server, the proxy's login (CURLOPT_PROXYHEADER)
  // only to the proxy.
  set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  // No time-outs. libcurl limits the connection phase to 300 s unless told
  // otherwise and has no setting for "unlimited"; the largest value it takes
  // (about 24 days) stands for that.
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, long{INT_MAX});
  set(CURLOPT_LOW_SPEED_LIMIT, 0L);
  set(CURLOPT_LOW_SPEED_TIME, 0L);
  // TLS: only the compiled-in roots (given per request, see perform). The CA
  // file and directory that libcurl was built with (the system's store) are
  // cleared, or they would be trusted as well; the same for a TLS proxy.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, no_file);
  set(CURLOPT_CAPATH, no_file);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_CAINFO, no_file);
  set(CURLOPT_PROXY_CAPATH, no_file);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
  return ok;
}

// One hop: sends `method` to `target` and waits for the whole reply.
void perform(CURL* handle, const url::Url& target, Method method, const StreamedText* body,
             Exchange& exchange) {
  exchange.handle = handle;
  const std::string wire = wire_url(target);
  const std::string proxy = proxy_for(target.scheme());
  const std::string no_proxy = no_proxy_list();

  // Exactly these header lines, with lower-case names. Giving "accept" and
  // "content-length" ourselves replaces libcurl's capitalized ones. Its Host
  // header is always written as "Host:", even from a custom value, so it is
  // switched off with the empty "Host:" (which libcurl matches in exactly
  // this spelling) and our "host" line is sent as one of the custom headers.
  // "expect" and "proxy-connection" without a value suppress the headers
  // that libcurl would otherwise add (for large bodies, and for requests
  // through a proxy).
  std::vector<std::string> lines{"Host:", "host: " + target.host(), "accept: */*"};
  if (body != nullptr) {
    lines.push_back("content-type: application/json");
    lines.push_back("content-length: " + std::to_string(body->length));
  }
  lines.push_back("expect:");
  lines.push_back("proxy-connection:");
  curl_slist* headers = nullptr;
  for (const std::string& line : lines) {
    curl_slist* appended = curl_slist_append(headers, line.c_str());
    if (appended == nullptr) {
      curl_slist_free_all(headers);
      exchange.code = CURLE_OUT_OF_MEMORY;
      return;
    }
    headers = appended;
  }

  // The proxy's login goes only to the proxy: libcurl sends this list on a
  // request to an HTTP proxy and on the CONNECT of a tunnel, never to the
  // server itself (not when NO_PROXY sends the request direct either).
  const secret::Text authorization = proxy_authorization(proxy);
  curl_slist* proxy_headers = nullptr;
  if (!authorization.empty()) {
    proxy_headers = curl_slist_append(nullptr, authorization.c_str());
    if (proxy_headers == nullptr) {
      curl_slist_free_all(headers);
      exchange.code = CURLE_OUT_OF_MEMORY;
      return;
    }
  }

  // The compiled-in roots go only where TLS is spoken: libcurl copies the
  // set (some 200 KB) into the configuration of every connection it makes,
  // which a plain-HTTP request would pay for in page faults. Without them a
  // TLS connection cannot be verified and fails; it never falls back to the
  // system's store, whose file and directory stay cleared.
  static const std::string_view roots = root_certificates();
  static curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const bool tls_proxy = proxy.size() >= 8 && equals_ignoring_case(proxy.substr(0, 8), "https://");
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, target.scheme() == "https" ? &blob : nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, tls_proxy ? &blob : nullptr);
  curl_easy_setopt(handle, CURLOPT_URL, wire.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_PROXYHEADER, proxy_headers);
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method == Method::Delete ? "DELETE" : nullptr);
  if (body != nullptr) {
    // The body is pulled through on_upload; its length was announced above.
    exchange.upload = body;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->length));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(handle, CURLOPT_READDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &on_upload_seek);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &exchange);
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, exchange.error_buffer);
  // Progress is reported only to a listener.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, exchange.progress != nullptr ? 0L : 1L);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);

  exchange.code = curl_easy_perform(handle);

  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXYHEADER, nullptr);
  curl_slist_free_all(headers);
  if (proxy_headers != nullptr) {
    OPENSSL_cleanse(proxy_headers->data, std::strlen(proxy_headers->data));
    curl_slist_free_all(proxy_headers);
  }
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

StreamedText whole_body(std::string_view text) {
  return StreamedText{text.size(), [text](std::size_t offset, std::span<char> out) {
                        std::memcpy(out.data(), text.data() + offset, out.size());
                      }};
}

HttpClient::HttpClient() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    return;
  }
  CURL* handle = curl_easy_init();
  if (handle != nullptr && !configure(handle)) {
    curl_easy_cleanup(handle);
    handle = nullptr;
  }
  handle_ = handle;
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(handle_));
  }
}

Result<HttpReply> HttpClient::send(const HttpRequest& request) {
  auto parsed = url::parse(request.url);
  if (const auto* error = std::get_if<url::ParseError>(&parsed)) {
    return send_failure("invalid URL (" + request.url + ")", {std::string(url::describe(*error))});
  }
  url::Url target = std::get<url::Url>(std::move(parsed));
  if (auto why = unusable(target)) {
    return send_failure("invalid URL (" + request.url + ")", {std::move(*why)});
  }

  Method method = request.method;
  const StreamedText* body = request.body ? &*request.body : nullptr;
  for (int redirects = 0;; ++redirects) {
    Exchange exchange;
    exchange.read_success_body = request.read_success_body;
    exchange.room_before = request.reply_room_before;
    exchange.room_after = request.reply_room_after;
    exchange.progress = request.progress;
    perform(static_cast<CURL*>(handle_), target, method, body, exchange);
    if (request.progress != nullptr) {
      request.progress->ended();
    }

    if (!exchange.headers_complete) {
      auto descriptions = curl_descriptions(exchange);
      if (exchange.code == CURLE_OK) {
        descriptions = {"the server closed the connection without a reply"};
      }
      return send_failure("error sending request for url (" + wire_url(target) + ")",
                          std::move(descriptions));
    }

    // A redirect whose Location is empty or does not parse is not followed;
    // the reply itself is then the final one. (An empty Location would
    // resolve to the same URL and send the same request again, unasked.)
    if (is_redirect(exchange.status) && exchange.location && !exchange.location->empty()) {
      auto next = url::parse(*exchange.location, &target);
      if (auto* location = std::get_if<url::Url>(&next)) {
        if (redirects == MAX_REDIRECTS) {
          return send_failure(
              "error following redirect for url (" + wire_url(target) + ")",
              {"too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ")"});
        }
        if (auto why = unusable(*location)) {
          return send_failure(
              "error following redirect for url (" + wire_url(target) + ")",
              {"redirect to a URL that cannot be requested: " + location->href(), std::move(*why)});
        }
        // 301 and 302 turn a POST into a GET without body; 303 turns every
        // method into a GET without body; 307 and 308 repeat the request.
        const bool post_to_get =
            (exchange.status == 301 || exchange.status == 302) && method == Method::Post;
        if (post_to_get || exchange.status == 303) {
          method = Method::Get;
          body = nullptr;
        }
        target = std::move(*location);
        continue;
      }
    }

    HttpReply reply;
    reply.status = exchange.status;
    reply.frame = std::move(exchange.frame);
    const bool stopped_on_purpose = exchange.body_skipped && exchange.code == CURLE_WRITE_ERROR;
    if (exchange.code != CURLE_OK && !stopped_on_purpose) {
      auto descriptions = curl_descriptions(exchange);
      descriptions.insert(descriptions.begin(), "error reading response body");
      if (exchange.out_of_memory) {
        descriptions.push_back("not enough memory for the response body");
      }
      reply.body_failure = std::move(descriptions);
    }
    // The frame around the body: the room for it was kept free.
    const std::size_t body_end = std::max(reply.frame.size(), request.reply_room_before);
    if (!reply.frame.resize(body_end + request.reply_room_after)) {
      return ErrorChain::fatal("not enough memory for the response body");
    }
    return reply;
  }
}

}  // namespace client
