// The URL parser, without a base and with one. The input is parsed without a
// base; when it holds a NUL byte, the text before the first NUL is parsed as
// the base and the text after it against that base, otherwise the whole input
// is also parsed against a fixed base with every component set.
//
// Properties of every parsed URL: its href parses again, without a base, to
// the same href; the href is made of the protocol, the authority, the path,
// the query and the fragment that the getters report; the origin follows from
// the scheme and the host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "url/url.hpp"

namespace {

constexpr std::string_view FIXED_BASE = "https://user:secret@example.com:8080/a/b/c?query#fragment";

bool is_network_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

bool is_decimal(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The href read back as the getters' parts, in order.
void check_parts(const url::Url& parsed, std::string_view href) {
  const std::string protocol = parsed.protocol();
  FUZZ_CHECK(protocol == parsed.scheme() + ":");
  FUZZ_CHECK(!parsed.scheme().empty());
  for (const char c : parsed.scheme()) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.');
  }
  FUZZ_CHECK(href.starts_with(protocol));
  std::string_view rest = href.substr(protocol.size());

  const std::string host = parsed.host();
  const std::string hostname = parsed.hostname();
  const std::string port = parsed.port();
  FUZZ_CHECK(host == (port.empty() ? hostname : hostname + ":" + port));
  FUZZ_CHECK(port.empty() || is_decimal(port));
  if (parsed.has_host()) {
    std::string authority = "//";
    if (!parsed.username().empty() || !parsed.password().empty()) {
      authority += parsed.username();
      if (!parsed.password().empty()) {
        authority += ":" + parsed.password();
      }
      authority += "@";
    }
    authority += host;
    FUZZ_CHECK(rest.starts_with(authority));
    rest.remove_prefix(authority.size());
  } else {
    FUZZ_CHECK(hostname.empty() && port.empty());
    FUZZ_CHECK(parsed.username().empty() && parsed.password().empty());
    // A path that begins with an empty segment is written after "/." so that
    // it does not read back as an authority.
    if (rest.starts_with("/.//")) {
      rest.remove_prefix(2);
    }
  }
  if (parsed.is_special()) {
    FUZZ_CHECK(parsed.has_host() || parsed.scheme() == "file");
  }

  const std::string pathname = parsed.pathname();
  FUZZ_CHECK(pathname.find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(rest.starts_with(pathname));
  rest.remove_prefix(pathname.size());
  if (parsed.is_special()) {
    FUZZ_CHECK(pathname.starts_with("/"));
  }

  const std::string search = parsed.search();
  if (!search.empty()) {
    FUZZ_CHECK(rest.starts_with(search));
    rest.remove_prefix(search.size());
  } else if (rest.starts_with("?")) {
    rest.remove_prefix(1);  // an empty query
  }
  FUZZ_CHECK(search.find('#') == std::string::npos);

  const std::string hash = parsed.hash();
  if (!hash.empty()) {
    FUZZ_CHECK(rest == hash);
  } else {
    FUZZ_CHECK(rest.empty() || rest == "#");  // no fragment or an empty one
  }
}

void check_origin(const url::Url& parsed) {
  const std::string origin = parsed.origin();
  if (is_network_scheme(parsed.scheme())) {
    FUZZ_CHECK(origin == parsed.scheme() + "://" + parsed.host());
  } else if (parsed.scheme() == "blob") {
    FUZZ_CHECK(origin == "null" || origin.starts_with("http://") || origin.starts_with("https://"));
  } else {
    FUZZ_CHECK(origin == "null");
  }
}

// Checks a parsed URL: its parts, its origin and that its href reads back.
void check_url(const url::Url& parsed) {
  const std::string href = parsed.href();
  check_parts(parsed, href);
  check_origin(parsed);

  const std::variant<url::Url, url::ParseError> again = url::parse(href);
  const auto* reparsed = std::get_if<url::Url>(&again);
  FUZZ_CHECK(reparsed != nullptr);
  FUZZ_CHECK(reparsed->href() == href);
  FUZZ_CHECK(reparsed->origin() == parsed.origin());
}

void check_failure(url::ParseError error) {
  FUZZ_CHECK(!url::describe(error).empty());
  FUZZ_CHECK(url::describe(error) != "invalid URL");
}

void check_parse(std::string_view input, const url::Url* base) {
  const std::variant<url::Url, url::ParseError> parsed = url::parse(input, base);
  if (const auto* result = std::get_if<url::Url>(&parsed)) {
    check_url(*result);
  } else {
    check_failure(std::get<url::ParseError>(parsed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_parse(input, nullptr);

  std::string_view base_text = FIXED_BASE;
  std::string_view relative = input;
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    base_text = input.substr(0, nul);
    relative = input.substr(nul + 1);
  }
  const std::variant<url::Url, url::ParseError> base = url::parse(base_text);
  if (const auto* base_url = std::get_if<url::Url>(&base)) {
    check_parse(relative, base_url);
  }
  return 0;
}
