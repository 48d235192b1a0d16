// The basic URL parser: a state machine that reads the input one byte at a
// time. Input is UTF-8; the bytes of a non-ASCII code point are always
// percent-encoded or handed to the host parser whole, so reading bytes gives
// the same result as reading code points.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ascii.hpp"
#include "host.hpp"
#include "percent_encode.hpp"
#include "scheme.hpp"
#include "url/url.hpp"
#include "utf8.hpp"

namespace url {

namespace {

using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_alphanumeric;
using detail::is_ascii_digit;

// Bytes are passed to the handlers as 0 to 255, so -1 cannot be mistaken for one.
constexpr int END_OF_INPUT = -1;

// Inputs and results are limited to 4 GB so that every offset into a URL fits
// in 32 bits.
constexpr std::uint64_t MAX_LENGTH = 0xFFFFFFFFu;

// Each value selects one handler in Parser::step. A handler names its successor by assigning
// state_, and it may move pointer_ to have a byte read again or skipped.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Removes leading and trailing C0 controls and spaces, and every tab and
// line break.
std::string clean_input(std::string_view input) {
  // The cast keeps bytes from 0x80 up out of this range where char is signed; otherwise leading
  // non-ASCII text would be trimmed as control characters.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    // These are dropped even inside a token, so "ht", a line break and "tp:" together read as
    // "http:".
    if (c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// A letter followed by ":" or "|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// A letter followed by ":".
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
    return false;
  }
  // The letter pair must be a whole segment: "C|" and "C|/x" qualify, "C|x" does not.
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  // Only the first argument is folded, so the second must already be in lower case.
  if (a.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::to_ascii_lower(a[i]) != lower[i]) {
      return false;
    }
  }
  return true;
}

// Segments are compared in their encoded form, which is why the escaped dot has to be listed next
// to the plain one.
bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

}  // namespace

// Runs the state machine over one cleaned input and fills url_ as it goes. run hands each byte,
// and finally END_OF_INPUT, to the handler for state_, then moves pointer_ on by one. A handler
// that wants its successor to see the same byte therefore decrements pointer_ before returning.
// buffer_ holds the token being read and has to be empty when the next one starts, except where
// file_host leaves a drive letter for path. A returned error ends the run.
class Parser {
 public:
  // The base is kept as a pointer, not copied, so it must outlive run(). Null means there is no
  // base.
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::variant<Url, ParseError> run() {
    const auto end = static_cast<std::ptrdiff_t>(input_.size());
    for (;;) {
      const int c = pointer_ < end ? static_cast<unsigned char>(input_[pointer_]) : END_OF_INPUT;
      if (const std::optional<ParseError> error = step(c)) {
        return *error;
      }
      // The test comes after the step so that END_OF_INPUT is delivered too. If a handler steps
      // back from the end, pointer_ is below end again and the new state receives the end marker
      // as well: empty input goes through scheme_start and then no_scheme.
      if (pointer_ >= end) {
        break;
      }
      ++pointer_;
    }
    // Checking the input size alone is not enough, because percent-encoding turns one byte into
    // three and a base can add parts of its own.
    if (serialized_length() > MAX_LENGTH) {
      return ParseError::Overflow;
    }
    // This moves the result out, so a parser is good for one run.
    return std::move(url_);
  }

 private:
  using Step = std::optional<ParseError>;

  // Looks at the scheme stored in url_, so handlers must set the scheme before they rely on this.
  bool special() const { return detail::is_special_scheme(url_.scheme_); }

  // The input after the current byte.
  std::string_view remaining() const {
    // At the last byte or beyond, the result is empty, so callers test for that before they use
    // front().
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }

  // The input from the current byte on.
  std::string_view rest() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }

  // A backslash counts as a slash only for special schemes; elsewhere it stays part of the
  // authority text.
  bool ends_authority(int c) const {
    return c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  void shorten_path() {
    std::vector<std::string>& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) {
      path.pop_back();
    }
  }

  // Needs a base. The Relative state, which leads to both callers, is entered only after a check
  // that base_ is not null.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::uint64_t serialized_length() const {
    std::uint64_t length = url_.scheme_.size() + url_.username_.size() + url_.password_.size() +
                           url_.opaque_path_text_.size() + 16;
    length += url_.host_ ? url_.host_->size() : 0;
    for (const std::string& segment : url_.path_) {
      length += segment.size() + 1;
    }
    length += url_.query_ ? url_.query_->size() : 0;
    length += url_.fragment_ ? url_.fragment_->size() : 0;
    return length;
  }

  Step step(int c) {
    switch (state_) {
      case State::SchemeStart:
        return scheme_start(c);
      case State::Scheme:
        return scheme(c);
      case State::NoScheme:
        return no_scheme(c);
      case State::SpecialRelativeOrAuthority:
        return special_relative_or_authority(c);
      case State::PathOrAuthority:
        return path_or_authority(c);
      case State::Relative:
        return relative(c);
      case State::RelativeSlash:
        return relative_slash(c);
      case State::SpecialAuthoritySlashes:
        return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes(c);
      case State::Authority:
        return authority(c);
      case State::Host:
        return host(c);
      case State::Port:
        return port(c);
      case State::File:
        return file(c);
      case State::FileSlash:
        return file_slash(c);
      case State::FileHost:
        return file_host(c);
      case State::PathStart:
        return path_start(c);
      case State::Path:
        return path(c);
      case State::OpaquePath:
        return opaque_path(c);
      case State::Query:
        return query(c);
      case State::Fragment:
        return fragment(c);
    }
    // Every enumerator returns inside the switch; this gives the function a value on the path
    // after it.
    return std::nullopt;
  }

  // A scheme must begin with a letter. Any other byte, or the end, is handed on to no_scheme
  // unread.
  Step scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_.push_back(detail::to_ascii_lower(static_cast<char>(c)));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      --pointer_;
    }
    return std::nullopt;
  }

  Step scheme(int c) {
    if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(detail::to_ascii_lower(static_cast<char>(c)));
      return std::nullopt;
    }
    if (c != ':') {
      // Not a scheme after all: read the whole input again as a relative URL.
      buffer_.clear();
      state_ = State::NoScheme;
      // The increment in run brings this to 0. For "a/b", the slash shows that "a" was no scheme,
      // and reading starts over at "a" with an empty buffer.
      pointer_ = -1;
      return std::nullopt;
    }
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    // "file" is tested before the other special schemes because its states deal with the base
    // themselves. The scheme is stored first since special() reads it from url_.
    if (url_.scheme_ == "file") {
      state_ = State::File;
    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (!remaining().empty() && remaining().front() == '/') {
      state_ = State::PathOrAuthority;
      // Steps over the first slash, so path_or_authority sees the byte after it. In "foo:/bar"
      // that is "b", and the path begins there.
      ++pointer_;
    } else {
      url_.opaque_path_ = true;
      state_ = State::OpaquePath;
    }
    return std::nullopt;
  }

  Step no_scheme(int c) {
    // A base with an opaque path has no segments to resolve against, so only a fragment can be
    // applied to it.
    if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
      return ParseError::RelativeUrlWithoutBase;
    }
    if (base_->opaque_path_) {
      url_.scheme_ = base_->scheme_;
      url_.opaque_path_ = true;
      url_.opaque_path_text_ = base_->opaque_path_text_;
      url_.query_ = base_->query_;
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (base_->scheme_ != "file") {
      state_ = State::Relative;
      --pointer_;
    } else {
      state_ = State::File;
      --pointer_;
    }
    return std::nullopt;
  }

  Step special_relative_or_authority(int c) {
    // With the same scheme as the base, only a double slash starts a new authority. "http:x"
    // against an http base is a relative path.
    if (c == '/' && !remaining().empty() && remaining().front() == '/') {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::Relative;
      --pointer_;
    }
    return std::nullopt;
  }

  Step path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return std::nullopt;
  }

  // Starts from the base's parts and replaces those from the first given one on. An empty
  // reference keeps path and query, "#" keeps both and adds a fragment, and "?" replaces the
  // query.
  Step relative(int c) {
    url_.scheme_ = base_->scheme_;
    if (c == '/' || (special() && c == '\\')) {
      state_ = State::RelativeSlash;
      return std::nullopt;
    }
    copy_authority_from_base();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != END_OF_INPUT) {
      url_.query_.reset();
      // Drops the last segment of the base, so "c" against "/a/b" gives "/a/c".
      shorten_path();
      state_ = State::Path;
      --pointer_;
    }
    return std::nullopt;
  }

  Step relative_slash(int c) {
    if (special() && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      // A single slash keeps the base's authority but not its path; url_.path_ is still empty
      // here.
      copy_authority_from_base();
      state_ = State::Path;
      --pointer_;
    }
    return std::nullopt;
  }

  Step special_authority_slashes(int c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && !remaining().empty() && remaining().front() == '/') {
      ++pointer_;
    } else {
      --pointer_;
    }
    return std::nullopt;
  }

  Step special_authority_ignore_slashes(int c) {
    // Extra slashes and backslashes are consumed one per step until the authority begins.
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --pointer_;
    }
    return std::nullopt;
  }

  // Whether the text is user information or a host is known only at an "@" or at the end of the
  // authority, so bytes are collected first and the host is then read a second time. With "u@h/"
  // as the authority text, the slash at offset 3 finds "h" in the buffer; pointer_ goes back to 1,
  // and the increment in run lands on "h".
  Step authority(int c) {
    if (c == '@') {
      // Everything up to the last "@" is user information; an earlier "@"
      // becomes part of it.
      if (at_sign_seen_) {
        buffer_.insert(0, "%40");
      }
      at_sign_seen_ = true;
      for (const char byte : buffer_) {
        // Only the first colon separates the two: "a:b:c" gives the username "a", and the later
        // colon belongs to the password. The flag outlives this call, so text after a further "@"
        // is appended to the password too.
        if (byte == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
        detail::percent_encode_append(target, std::string_view(&byte, 1), EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) {
        return ParseError::EmptyHost;
      }
      // Read the host from the start of what followed the credentials.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  // Hosts of schemes that are not special are parsed as opaque. The buffer is cleared only on
  // success, as an error ends the parse anyway.
  Step set_host_from_buffer() {
    std::variant<std::string, ParseError> host = detail::parse_host(buffer_, !special());
    if (const auto* error = std::get_if<ParseError>(&host)) {
      return *error;
    }
    url_.host_ = std::move(std::get<std::string>(host));
    buffer_.clear();
    return std::nullopt;
  }

  Step host(int c) {
    // Colons inside brackets belong to an IPv6 address and do not start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) {
        return ParseError::EmptyHost;
      }
      state_ = State::Port;
      return set_host_from_buffer();
    }
    if (ends_authority(c)) {
      --pointer_;
      // Other schemes may have an empty host, which is stored as an empty string and so differs
      // from having no host.
      if (special() && buffer_.empty()) {
        return ParseError::EmptyHost;
      }
      state_ = State::PathStart;
      return set_host_from_buffer();
    }
    if (c == '[') {
      inside_brackets_ = true;
    } else if (c == ']') {
      inside_brackets_ = false;
    }
    buffer_.push_back(static_cast<char>(c));
    return std::nullopt;
  }

  Step port(int c) {
    if (is_ascii_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
      return std::nullopt;
    }
    if (!ends_authority(c)) {
      return ParseError::InvalidPort;
    }
    // A colon without digits is accepted and leaves the port unset.
    if (!buffer_.empty()) {
      std::uint32_t number = 0;
      for (const char digit : buffer_) {
        number = number * 10 + static_cast<std::uint32_t>(digit - '0');
        // Checking after each digit keeps number small enough that a long run of digits cannot
        // overflow it. Leading zeros do no harm: "0080" is 80.
        if (number > 65535) {
          return ParseError::InvalidPort;
        }
      }
      const auto port_number = static_cast<std::uint16_t>(number);
      if (detail::default_port(url_.scheme_) == port_number) {
        url_.port_.reset();
      } else {
        url_.port_ = port_number;
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
    return std::nullopt;
  }

  Step file(int c) {
    url_.scheme_ = "file";
    // A file URL has a host even when none is written: the empty string, not an unset value.
    url_.host_ = std::string();
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
    } else if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != END_OF_INPUT) {
        url_.query_.reset();
        // rest() begins at the current byte. A reference such as "C|/x" names its own drive, so
        // the whole base path is dropped instead of just its last segment.
        if (!starts_with_windows_drive_letter(rest())) {
          shorten_path();
        } else {
          url_.path_.clear();
        }
        state_ = State::Path;
        --pointer_;
      }
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return std::nullopt;
  }

  Step file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return std::nullopt;
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
          is_normalized_windows_drive_letter(base_->path_[0])) {
        url_.path_.push_back(base_->path_[0]);
      }
    }
    state_ = State::Path;
    --pointer_;
    return std::nullopt;
  }

  Step file_host(int c) {
    if (!(c == END_OF_INPUT || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_.push_back(static_cast<char>(c));
      return std::nullopt;
    }
    // The delimiter is left for the next state in every case below.
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/" names a drive, not a host: the buffer becomes the first
      // path segment.
      state_ = State::Path;
      return std::nullopt;
    }
    state_ = State::PathStart;
    if (buffer_.empty()) {
      url_.host_ = std::string();
      return std::nullopt;
    }
    if (const Step error = set_host_from_buffer()) {
      return error;
    }
    // For file URLs "localhost" means the same as no host name. The comparison comes after host
    // parsing, so other letter cases have been lowered by then.
    if (url_.host_ == "localhost") {
      url_.host_ = std::string();
    }
    return std::nullopt;
  }

  Step path_start(int c) {
    if (special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') {
        --pointer_;
      }
    } else if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != END_OF_INPUT) {
      state_ = State::Path;
      if (c != '/') {
        --pointer_;
      }
    }
    return std::nullopt;
  }

  // Collects one segment in its encoded form and stores it at a slash, "?", "#" or the end.
  // Slashes are not stored, only the segments between them.
  Step path(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (!(c == END_OF_INPUT || slash || c == '?' || c == '#')) {
      const char byte = static_cast<char>(c);
      detail::percent_encode_append(buffer_, std::string_view(&byte, 1), EncodeSet::Path);
      return std::nullopt;
    }
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // Without a following slash, an empty segment marks that the path ends in one: "/a/b/.."
      // becomes "a" and "", written "/a/". With a slash, the next segment fills that place.
      if (!slash) {
        url_.path_.emplace_back();
      }
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) {
        url_.path_.emplace_back();
      }
    } else {
      // Only the first segment can name a drive. "C|" is stored as "C:", the form that
      // shorten_path and file_slash look for.
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path_.push_back(std::move(buffer_));
    }
    // The dot cases leave their text in the buffer, and a moved-from string has no specified
    // content, so clear it for the next segment.
    buffer_.clear();
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    }
    return std::nullopt;
  }

  // Spaces at the end of an opaque path are dropped when a query, a fragment
  // or the end follows, so that the path never ends in a space.
  void strip_trailing_spaces_from_opaque_path() {
    std::string& text = url_.opaque_path_text_;
    while (!text.empty() && text.back() == ' ') {
      text.pop_back();
    }
  }

  // The text is kept as one string without splitting at slashes or resolving dots, and a backslash
  // has no special meaning.
  Step opaque_path(int c) {
    if (c == '?') {
      strip_trailing_spaces_from_opaque_path();
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      strip_trailing_spaces_from_opaque_path();
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c == END_OF_INPUT) {
      strip_trailing_spaces_from_opaque_path();
    } else {
      const char byte = static_cast<char>(c);
      detail::percent_encode_append(url_.opaque_path_text_, std::string_view(&byte, 1),
                                    EncodeSet::C0Control);
    }
    return std::nullopt;
  }

  // Each state that leads here has already set query_ to a string, so the dereference is valid. A
  // new transition to Query must do the same. A further "?" is ordinary query text.
  Step query(int c) {
    if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != END_OF_INPUT) {
      const char byte = static_cast<char>(c);
      detail::percent_encode_append(*url_.query_, std::string_view(&byte, 1),
                                    special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    return std::nullopt;
  }

  // Runs to the end of the input, as no byte closes a fragment. fragment_ must hold a string on
  // entry, which each transition to this state sees to.
  Step fragment(int c) {
    if (c != END_OF_INPUT) {
      const char byte = static_cast<char>(c);
      detail::percent_encode_append(*url_.fragment_, std::string_view(&byte, 1),
                                    EncodeSet::Fragment);
    }
    return std::nullopt;
  }

  std::string input_;
  // Not owned; null when there is no base.
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::string buffer_;
  // Signed because handlers may step back to -1 before run adds one.
  std::ptrdiff_t pointer_ = 0;
  // These three flags are set while the authority is read and are not reset, as a URL has just one
  // authority.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::variant<Url, ParseError> parse(std::string_view input, const Url* base) {
  // Refuses oversized input before any copy of it is made.
  if (input.size() > MAX_LENGTH) {
    return ParseError::Overflow;
  }
  // The UTF-8 repair comes first, so the parser and the host code it calls work on well-formed
  // text. Trimming removes only ASCII bytes and cannot split a code point.
  Parser parser(clean_input(detail::to_valid_utf8(input)), base);
  return parser.run();
}

}  // namespace url
