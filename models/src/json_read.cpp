// Strict reading of reply bodies (and, in the service, of request bodies)
// into records, with simdjson's On-Demand API.
//
// The body is copied into a padded buffer as "[" body "]". Reading the first
// element of that array is reading the body's value; the token that follows
// it must then be the closing bracket we added, so anything else is trailing
// characters, and running into our bracket while a value is still open is the
// end of the input. simdjson validates UTF-8, control characters in strings
// and the structure; the value checks (types, widths, literals, number form,
// duplicates, missing keys) are ours, made on the raw tokens, so that every
// failure can name the token at fault.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "models/json.hpp"
#include "text/text.hpp"

namespace models {
namespace {

namespace od = simdjson::ondemand;

using Failure = std::optional<ReadError>;

// Deepest nesting of objects and arrays inside the value of an unknown key.
constexpr int MAX_NESTING = 128;

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// " at line L column C" for a byte offset into the body; C counts bytes.
std::string position_suffix(std::string_view body, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

ReadError error_at(std::string_view body, std::size_t offset, std::string what) {
  return ReadError{std::move(what) + position_suffix(body, offset)};
}

// "'x'" for a printable ASCII character at body[offset], "U+XXXX" otherwise:
// the code point of a UTF-8 character, else the value of the byte.
std::string describe_character(std::string_view body, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(body[offset]);
  if (lead > 0x20 && lead < 0x7F) {
    return std::string("'") + static_cast<char>(lead) + "'";
  }
  const std::optional<text::Utf8Character> character = text::utf8_character_at(body, offset);
  const std::uint32_t code = character ? character->code_point : lead;
  char hex[8];
  const auto end = std::to_chars(hex, hex + sizeof hex, code, 16).ptr;
  std::string digits(hex, end);
  for (char& c : digits) {
    c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  return "U+" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// Finds the first problem that simdjson's scan of the whole input reports
// without a position: a byte that is not UTF-8, a control character inside a
// string, a backslash outside strings, or a string still open at the end.
ReadError locate_input_error(std::string_view body) {
  bool in_string = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::optional<text::Utf8Character> character = text::utf8_character_at(body, i);
    if (!character) {
      return error_at(body, i, "invalid UTF-8");
    }
    const char c = body[i];
    if (in_string && static_cast<unsigned char>(c) < 0x20) {
      return error_at(
          body, i,
          "control character " + describe_character(body, i) + " must be escaped in a string");
    }
    if (!in_string && c == '\\') {
      // Outside strings simdjson still reads a backslash as an escape, which
      // can throw off its pairing of quotation marks: point at the backslash.
      return error_at(body, i, "unexpected character '\\'");
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\' && i + 1 < body.size() &&
               static_cast<unsigned char>(body[i + 1]) > 0x20 &&
               static_cast<unsigned char>(body[i + 1]) < 0x80) {
      i += 2;  // the escaped character cannot end the string
      continue;
    }
    i += character->length;
  }
  if (in_string) {
    return error_at(body, body.size(), "end of input while parsing a string");
  }
  return error_at(body, 0, "the body is not valid JSON");
}

// The UTF-16 code unit of the "\uXXXX" escape at raw[i], or -1.
int unicode_escape(std::string_view raw, std::size_t i) {
  if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const std::optional<int> digit = text::hex_value(raw[i + k]);
    if (!digit) {
      return -1;
    }
    unit = unit * 16 + *digit;
  }
  return unit;
}

// Resolves the escapes of a string's raw text (between its quotation marks)
// and writes the result to `out`, which may be raw.data() itself (resolving
// never lengthens: a two-character escape gives one byte, a six-character one
// at most three, a twelve-character surrogate pair four), or nullptr to only
// check. The length written, or nothing when an escape is refused, by the
// same rules by which simdjson refuses them (see Reader::escape_error).
std::optional<std::size_t> unescape(std::string_view raw, char* out) {
  std::size_t written = 0;
  const auto put = [&](char c) {
    if (out != nullptr) {
      out[written] = c;
    }
    ++written;
  };
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t backslash = raw.find('\\', i);
    const std::size_t run_end = backslash == std::string_view::npos ? raw.size() : backslash;
    if (out != nullptr && run_end > i) {
      std::memmove(out + written, raw.data() + i, run_end - i);
    }
    written += run_end - i;
    i = run_end;
    if (i == raw.size()) {
      break;
    }
    const char escaped = i + 1 < raw.size() ? raw[i + 1] : '\0';
    static constexpr std::string_view SIMPLE_FROM = "\"\\/bfnrt";
    static constexpr std::string_view SIMPLE_TO = "\"\\/\b\f\n\r\t";
    if (const std::size_t simple = SIMPLE_FROM.find(escaped);
        escaped != '\0' && simple != std::string_view::npos) {
      put(SIMPLE_TO[simple]);
      i += 2;
      continue;
    }
    const int unit = unicode_escape(raw, i);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      return std::nullopt;
    }
    std::uint32_t code = static_cast<std::uint32_t>(unit);
    i += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = unicode_escape(raw, i);
      if (low < 0xDC00 || low > 0xDFFF) {
        return std::nullopt;
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      i += 6;
    }
    if (code < 0x80) {
      put(static_cast<char>(code));
    } else if (code < 0x800) {
      put(static_cast<char>(0xC0 | (code >> 6)));
      put(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      put(static_cast<char>(0xE0 | (code >> 12)));
      put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      put(static_cast<char>(0xF0 | (code >> 18)));
      put(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return written;
}

// The token types that a value can start with.
enum class Kind { Object, Array, String, Number, Boolean, Null };

// One value as it appears in the body: for a container its opening bracket,
// for a scalar the whole token.
struct Token {
  Kind kind;
  std::string_view text;
};

bool is_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) {
      ++i;
    }
    return i > start;
  };
  if (i < t.size() && t[i] == '-') {
    ++i;
  }
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == t.size();
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
    case Kind::String:
      return "a string";
    case Kind::Number:
      return token.text.size() <= 40 ? "the number " + std::string(token.text) : "a number";
    case Kind::Boolean:
      return "the boolean " + std::string(token.text);
    case Kind::Null:
      return "null";
  }
  return "a value";
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename Integer>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<Integer, std::int32_t>) {
    return "a signed 32-bit integer";
  } else if constexpr (std::is_same_v<Integer, std::uint32_t>) {
    return "an unsigned 32-bit integer";
  } else {
    static_assert(std::is_same_v<Integer, std::int64_t>);
    return "a signed 64-bit integer";
  }
}

// One read in progress: the body, the buffer that simdjson reads (ours to
// write: a copy of the body, or the frame of a read in place), the document.
class Reader {
 public:
  Reader(std::string_view body, char* buffer, od::document& document)
      : body_(body), buffer_(buffer), document_(document) {}

  ReadError fail(const char* at, std::string what) const {
    return error_at(body_, offset(at), std::move(what));
  }

  // A failure reported by simdjson while it walked the structure: the token
  // where it stopped is at fault, or the end of the input when that token is
  // the closing bracket we added.
  ReadError structure_error(simdjson::error_code code) {
    if (code == simdjson::MEMALLOC) {
      return error_at(body_, 0, "not enough memory to read the body");
    }
    const char* location = nullptr;
    if (document_.current_location().get(location) != simdjson::SUCCESS ||
        offset(location) >= body_.size()) {
      return error_at(body_, body_.size(), "end of input while parsing a value");
    }
    return unexpected(offset(location));
  }

  ReadError unexpected(std::size_t at) const {
    return error_at(body_, at, "unexpected character " + describe_character(body_, at));
  }

  // The token that `value` starts with, or the failure of a malformed scalar.
  std::variant<Token, ReadError> token(od::value& value) {
    std::string_view text = value.raw_json_token();
    while (!text.empty() && is_json_space(text.back())) {
      text.remove_suffix(1);
    }
    const char* at = text.data();
    if (text.empty() || offset(at) >= body_.size()) {
      return error_at(body_, body_.size(), "end of input while parsing a value");
    }
    switch (text.front()) {
      case '{':
        return Token{Kind::Object, text.substr(0, 1)};
      case '[':
        return Token{Kind::Array, text.substr(0, 1)};
      case '"':
        return Token{Kind::String, text};
      case 't':
      case 'f':
        if (text == "true" || text == "false") {
          return Token{Kind::Boolean, text};
        }
        return fail(at, "invalid literal");
      case 'n':
        if (text == "null") {
          return Token{Kind::Null, text};
        }
        return fail(at, "invalid literal");
      default:
        if (text.front() == '-' || is_digit(text.front())) {
          if (is_number(text)) {
            return Token{Kind::Number, text};
          }
          return fail(at, "invalid number");
        }
        return unexpected(offset(at));
    }
  }

  // The text of a string token, with its escapes resolved.
  std::variant<std::string_view, ReadError> string_value(const Token& token, od::value& value) {
    // Every string is taken through a getter: a value left unread would be
    // skipped by simdjson, which takes a string followed by ":" for a key.
    const std::string_view raw = token.text.substr(1, token.text.size() - 2);
    if (raw.find('\\') == std::string_view::npos) {
      // Nothing to resolve; simdjson has checked UTF-8 and control characters.
      od::raw_json_string unused;
      if (auto code = value.get_raw_json_string().get(unused)) {
        return structure_error(code);
      }
      return raw;
    }
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      return escape_error(token.text.data());
    }
    return text;
  }

  // The failure of a string whose escapes simdjson refused; `quote` is its
  // opening quotation mark. Points at the first escape that is not valid.
  ReadError escape_error(const char* quote) const {
    const std::size_t start = offset(quote) + 1;
    const std::string_view rest = body_.substr(start);
    for (std::size_t i = 0; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] != '\\') {
        continue;
      }
      const char escaped = i + 1 < rest.size() ? rest[i + 1] : '\0';
      if (escaped != 'u') {
        if (escaped == '\0' || std::strchr("\"\\/bfnrt", escaped) == nullptr) {
          return error_at(body_, start + i, "invalid escape in a string");
        }
        ++i;
        continue;
      }
      const int unit = unicode_escape(rest, i);
      if (unit < 0) {
        return error_at(body_, start + i, "invalid unicode escape in a string");
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return error_at(body_, start + i, "unpaired surrogate in a string");
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = unicode_escape(rest, i + 6);
        if (low < 0xDC00 || low > 0xDFFF) {
          return error_at(body_, start + i, "unpaired surrogate in a string");
        }
        i += 6;
      }
      i += 5;
    }
    return fail(quote, "invalid string");
  }

  // Checks the value of an unknown key down to its last token.
  Failure skip(od::value& value, int depth) {
    auto scanned = token(value);
    if (auto* failure = std::get_if<ReadError>(&scanned)) {
      return std::move(*failure);
    }
    const Token& t = std::get<Token>(scanned);
    switch (t.kind) {
      case Kind::Object:
        return skip_object(value, t, depth);
      case Kind::Array:
        return skip_array(value, t, depth);
      case Kind::String: {
        auto text = string_value(t, value);
        if (auto* failure = std::get_if<ReadError>(&text)) {
          return std::move(*failure);
        }
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  // The offset of the first non-white-space character before `location`:
  // the closing brace of the object that has just been read.
  std::size_t closing_brace_before_next_token() {
    const char* location = nullptr;
    std::size_t end = body_.size();
    if (document_.current_location().get(location) == simdjson::SUCCESS) {
      end = std::min(offset(location), body_.size());
    }
    while (end > 0 && is_json_space(body_[end - 1])) {
      --end;
    }
    return end > 0 ? end - 1 : 0;
  }

  // The body offset of the next token after the value just read.
  std::size_t next_token_offset() {
    const char* location = nullptr;
    if (document_.current_location().get(location) != simdjson::SUCCESS) {
      return body_.size();
    }
    return std::min(offset(location), body_.size());
  }

  std::string_view body() const { return body_; }

  // A TextInPlace field: its text is not copied but stays in the buffer,
  // after the same checks as string_value() makes. Its escapes are only
  // checked here and resolved by resolve_escapes_in_place(), once the whole
  // body has been read: resolving them earlier would shift the line breaks
  // that failure positions count.
  Failure keep_in_place(const Token& token, od::value& value, TextInPlace& out) {
    const std::string_view raw = token.text.substr(1, token.text.size() - 2);
    od::raw_json_string unused;
    if (auto code = value.get_raw_json_string().get(unused)) {
      return structure_error(code);
    }
    if (raw.find('\\') != std::string_view::npos) {
      if (!unescape(raw, nullptr)) {
        return escape_error(token.text.data());
      }
      escaped_in_place_.push_back(&out);
    }
    // `raw` views our own buffer: the same characters, as writable ones.
    out.chars = std::span<char>(buffer_ + (raw.data() - buffer_), raw.size());
    return std::nullopt;
  }

  // Resolves the escapes of the TextInPlace fields read, each where it is.
  void resolve_escapes_in_place() {
    for (TextInPlace* text : escaped_in_place_) {
      text->chars = text->chars.first(*unescape(text->view(), text->chars.data()));
    }
    escaped_in_place_.clear();
  }

  // The body offset of a place in the buffer, which starts with our "[".
  std::size_t offset(const char* at) const {
    return at > buffer_ ? static_cast<std::size_t>(at - buffer_) - 1 : 0;
  }

 private:
  Failure nesting_check(const Token& t, int depth) const {
    if (depth > MAX_NESTING) {
      return fail(t.text.data(), "nesting too deep");
    }
    return std::nullopt;
  }

  Failure skip_object(od::value& value, const Token& t, int depth) {
    if (auto failure = nesting_check(t, depth)) {
      return failure;
    }
    od::object object;
    if (auto code = value.get_object().get(object)) {
      return structure_error(code);
    }
    for (auto result : object) {
      od::field field;
      if (auto code = std::move(result).get(field)) {
        return structure_error(code);
      }
      const char* quote = field.key().raw() - 1;
      std::string_view key;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) {
        return escape_error(quote);
      }
      if (auto failure = skip(field.value(), depth + 1)) {
        return failure;
      }
    }
    return std::nullopt;
  }

  Failure skip_array(od::value& value, const Token& t, int depth) {
    if (auto failure = nesting_check(t, depth)) {
      return failure;
    }
    od::array array;
    if (auto code = value.get_array().get(array)) {
      return structure_error(code);
    }
    for (auto result : array) {
      od::value element;
      if (auto code = std::move(result).get(element)) {
        return structure_error(code);
      }
      if (auto failure = skip(element, depth + 1)) {
        return failure;
      }
    }
    return std::nullopt;
  }

  std::string_view body_;
  char* buffer_;
  od::document& document_;
  // The TextInPlace fields read so far whose escapes are still to be resolved.
  std::vector<TextInPlace*> escaped_in_place_;
};

// ---- Field values -------------------------------------------------------

ReadError type_error(Reader& reader, const Token& t, std::string_view expected) {
  return reader.fail(t.text.data(),
                     "invalid type: expected " + std::string(expected) + ", found " + describe(t));
}

Failure read_value(Reader& reader, od::value& value, const Token& t, std::string& out) {
  if (t.kind != Kind::String) {
    return type_error(reader, t, "a string");
  }
  auto text = reader.string_value(t, value);
  if (auto* failure = std::get_if<ReadError>(&text)) {
    return std::move(*failure);
  }
  out.assign(std::get<std::string_view>(text));
  return std::nullopt;
}

// A text read in place stays where it is in the body.
Failure read_value(Reader& reader, od::value& value, const Token& t, TextInPlace& out) {
  if (t.kind != Kind::String) {
    return type_error(reader, t, "a string");
  }
  return reader.keep_in_place(t, value, out);
}

// A secret text (a deletion token) goes straight into the secret type.
Failure read_value(Reader& reader, od::value& value, const Token& t, secret::Text& out) {
  if (t.kind != Kind::String) {
    return type_error(reader, t, "a string");
  }
  auto text = reader.string_value(t, value);
  if (auto* failure = std::get_if<ReadError>(&text)) {
    return std::move(*failure);
  }
  out = secret::Text(std::get<std::string_view>(text));
  return std::nullopt;
}

Failure read_value(Reader& reader, od::value& value, const Token& t, ContentType& out) {
  constexpr std::string_view EXPECTED_CONTENT_TYPES = "the string \"markdown\" or \"plaintext\"";
  if (t.kind != Kind::String) {
    return type_error(reader, t, EXPECTED_CONTENT_TYPES);
  }
  auto text = reader.string_value(t, value);
  if (auto* failure = std::get_if<ReadError>(&text)) {
    return std::move(*failure);
  }
  const std::string_view name = std::get<std::string_view>(text);
  if (name == "markdown") {
    out = ContentType::Markdown;
  } else if (name == "plaintext") {
    out = ContentType::Plaintext;
  } else {
    const std::string shown = t.text.size() <= 40 ? " " + std::string(t.text) : "";
    return reader.fail(t.text.data(), "unknown content type" + shown + ", expected " +
                                          std::string(EXPECTED_CONTENT_TYPES));
  }
  return std::nullopt;
}

// The integer fields of the records; bool, although integral, reads "true"
// and "false" instead.
template <typename T>
concept JsonInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <JsonInteger Integer>
Failure read_value(Reader& reader, od::value&, const Token& t, Integer& out) {
  if (t.kind != Kind::Number) {
    return type_error(reader, t, integer_name<Integer>());
  }
  if (t.text.find_first_of(".eE") != std::string_view::npos) {
    return type_error(reader, t, integer_name<Integer>());
  }
  const char* first = t.text.data();
  const char* last = first + t.text.size();
  const auto [end, code] = std::from_chars(first, last, out);
  if (code != std::errc() || end != last) {
    return reader.fail(
        first, "invalid value: " + describe(t) + " does not fit " + integer_name<Integer>());
  }
  return std::nullopt;
}

Failure read_value(Reader& reader, od::value&, const Token& t, bool& out) {
  if (t.kind != Kind::Boolean) {
    return type_error(reader, t, "true or false");
  }
  out = t.text == "true";
  return std::nullopt;
}

// A list of texts (the note IDs of a report): a JSON array of strings only.
Failure read_value(Reader& reader, od::value& value, const Token& t,
                   std::vector<std::string>& out) {
  if (t.kind != Kind::Array) {
    return type_error(reader, t, "an array of strings");
  }
  od::array array;
  if (auto code = value.get_array().get(array)) {
    return reader.structure_error(code);
  }
  for (auto result : array) {
    od::value element;
    if (auto code = std::move(result).get(element)) {
      return reader.structure_error(code);
    }
    auto scanned = reader.token(element);
    if (auto* failure = std::get_if<ReadError>(&scanned)) {
      return std::move(*failure);
    }
    if (auto failure = read_value(reader, element, std::get<Token>(scanned), out.emplace_back())) {
      return failure;
    }
  }
  return std::nullopt;
}

template <typename T>
Failure read_value(Reader& reader, od::value& value, const Token& t, std::optional<T>& out) {
  if (t.kind == Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  // Read into the optional's own value, not into a temporary moved there: the
  // reader notes where a TextInPlace is, to resolve its escapes at the end.
  if (auto failure = read_value(reader, value, t, out.emplace())) {
    out.reset();
    return failure;
  }
  return std::nullopt;
}

// ---- Records ------------------------------------------------------------

template <typename Record>
struct FieldReader {
  std::string_view key;
  bool required;
  Failure (*read)(Reader&, od::value&, Record&);
};

template <typename Member>
struct MemberOf;
template <typename Record, typename Type>
struct MemberOf<Type Record::*> {
  using RecordType = Record;
  using ValueType = Type;
};

template <auto Member>
Failure read_member(Reader& reader, od::value& value,
                    typename MemberOf<decltype(Member)>::RecordType& record) {
  auto scanned = reader.token(value);
  if (auto* failure = std::get_if<ReadError>(&scanned)) {
    return std::move(*failure);
  }
  return read_value(reader, value, std::get<Token>(scanned), record.*Member);
}

template <auto Member>
constexpr FieldReader<typename MemberOf<decltype(Member)>::RecordType> field(std::string_view key) {
  using Value = typename MemberOf<decltype(Member)>::ValueType;
  return {key, !IsOptional<Value>::value, &read_member<Member>};
}

// The fields of each read record, in declaration order.
template <typename Record>
struct Fields;

template <>
struct Fields<CreateNoteResponse> {
  static constexpr std::array list = {
      field<&CreateNoteResponse::id>("id"),
      field<&CreateNoteResponse::deletion_token>("deletion_token"),
  };
};

// A note, copied or read in place: the same keys, in the same order.
template <typename Note>
struct NoteFields {
  static constexpr std::array list = {
      field<&Note::id>("id"),
      field<&Note::encrypted_content>("encrypted_content"),
      field<&Note::salt>("salt"),
      field<&Note::nonce>("nonce"),
      field<&Note::content_type>("content_type"),
      field<&Note::created_at>("created_at"),
      field<&Note::expires_at>("expires_at"),
      field<&Note::view_count>("view_count"),
      field<&Note::max_views>("max_views"),
      field<&Note::image_token>("image_token"),
      field<&Note::image_token_expires>("image_token_expires"),
      field<&Note::deletable>("deletable"),
  };
};

template <>
struct Fields<NoteResponse> : NoteFields<NoteResponse> {};

template <>
struct Fields<NoteResponseInPlace> : NoteFields<NoteResponseInPlace> {};

template <>
struct Fields<AbuseReportResponse> {
  static constexpr std::array list = {
      field<&AbuseReportResponse::id>("id"),
      field<&AbuseReportResponse::message>("message"),
  };
};

template <>
struct Fields<ContactResponse> {
  static constexpr std::array list = {
      field<&ContactResponse::message>("message"),
  };
};

template <>
struct Fields<ApiError> {
  static constexpr std::array list = {
      field<&ApiError::error>("error"),
      field<&ApiError::code>("code"),
  };
};

// The request records, which the service reads with the same strictness.
template <>
struct Fields<CreateNoteRequest> {
  static constexpr std::array list = {
      field<&CreateNoteRequest::encrypted_content>("encrypted_content"),
      field<&CreateNoteRequest::salt>("salt"),
      field<&CreateNoteRequest::nonce>("nonce"),
      field<&CreateNoteRequest::content_type>("content_type"),
      field<&CreateNoteRequest::expires_in_days>("expires_in_days"),
      field<&CreateNoteRequest::max_views>("max_views"),
  };
};

template <>
struct Fields<DeleteNoteRequest> {
  static constexpr std::array list = {
      field<&DeleteNoteRequest::deletion_token>("deletion_token"),
  };
};

template <>
struct Fields<AbuseReportRequest> {
  static constexpr std::array list = {
      field<&AbuseReportRequest::note_ids>("note_ids"),
      field<&AbuseReportRequest::reason>("reason"),
      field<&AbuseReportRequest::description>("description"),
      field<&AbuseReportRequest::reporter_email>("reporter_email"),
  };
};

template <>
struct Fields<ContactRequest> {
  static constexpr std::array list = {
      field<&ContactRequest::name>("name"),
      field<&ContactRequest::email>("email"),
      field<&ContactRequest::subject>("subject"),
      field<&ContactRequest::message>("message"),
  };
};

// Reads the body's value, which must be an object, into `record`.
template <typename Record>
Failure read_object(Reader& reader, od::value& value, Record& record) {
  auto scanned = reader.token(value);
  if (auto* failure = std::get_if<ReadError>(&scanned)) {
    return std::move(*failure);
  }
  const Token& t = std::get<Token>(scanned);
  if (t.kind != Kind::Object) {
    return type_error(reader, t, "an object");
  }
  od::object object;
  if (auto code = value.get_object().get(object)) {
    return reader.structure_error(code);
  }
  constexpr auto& fields = Fields<Record>::list;
  std::array<bool, fields.size()> seen{};
  for (auto result : object) {
    od::field member;
    if (auto code = std::move(result).get(member)) {
      return reader.structure_error(code);
    }
    const char* quote = member.key().raw() - 1;
    std::string_view key;
    if (member.unescaped_key().get(key) != simdjson::SUCCESS) {
      return reader.escape_error(quote);
    }
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key) {
      ++index;
    }
    if (index == fields.size()) {
      if (auto failure = reader.skip(member.value(), 1)) {
        return failure;
      }
      continue;
    }
    if (seen[index]) {
      return reader.fail(quote, "duplicate field `" + std::string(key) + "`");
    }
    seen[index] = true;
    if (auto failure = fields[index].read(reader, member.value(), record)) {
      return failure;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return error_at(reader.body(), reader.closing_brace_before_next_token(),
                      "missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return std::nullopt;
}

// Reads a record from `buffer`: "[", the body, "]" and SIMDJSON_PADDING
// zero bytes. `body` views the body inside the buffer. The record's
// TextInPlace fields, if it has any, stay in the buffer.
template <typename Record>
ReadResult<Record> read_bracketed(std::string_view body, char* buffer) {
  const std::size_t length = body.size() + 2;
  od::parser parser;
  od::document document;
  const auto started =
      parser.iterate(buffer, length, length + simdjson::SIMDJSON_PADDING).get(document);
  switch (started) {
    case simdjson::SUCCESS:
      break;
    case simdjson::CAPACITY:
      return error_at(body, 0, "the body is too large to read");
    case simdjson::MEMALLOC:
      return error_at(body, 0, "not enough memory to read the body");
    default:
      return locate_input_error(body);
  }

  Reader reader(body, buffer, document);
  od::array root;
  if (auto code = document.get_array().get(root)) {
    return reader.structure_error(code);
  }
  Record record{};
  bool read_one = false;
  for (auto result : root) {
    od::value value;
    if (auto code = std::move(result).get(value)) {
      return reader.structure_error(code);
    }
    if (auto failure = read_object(reader, value, record)) {
      return std::move(*failure);
    }
    read_one = true;
    break;
  }
  if (!read_one) {
    // Our brackets hold nothing: the body is empty or starts with a "]".
    std::size_t first = 0;
    while (first < body.size() && is_json_space(body[first])) {
      ++first;
    }
    if (first == body.size()) {
      return error_at(body, first, "end of input while parsing a value");
    }
    return reader.unexpected(first);
  }
  const std::size_t next = reader.next_token_offset();
  if (next < body.size()) {
    return error_at(body, next, "trailing characters");
  }
  reader.resolve_escapes_in_place();
  return record;
}

// Writes the brackets and the padding into the free bytes of a frame.
std::string_view frame_body(std::span<char> frame) {
  const std::size_t size = frame.size() - READ_HEAD - READ_TAIL;
  frame[0] = '[';
  frame[READ_HEAD + size] = ']';
  std::memset(frame.data() + READ_HEAD + size + 1, 0, simdjson::SIMDJSON_PADDING);
  return std::string_view(frame.data() + READ_HEAD, size);
}

}  // namespace

template <typename Record>
ReadResult<Record> from_json(std::string_view body) {
  // Our own brackets around the body, then the zeroed padding that simdjson
  // reads past the end.
  const std::size_t length = body.size() + 2;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[length + simdjson::SIMDJSON_PADDING]);
  if (!buffer) {
    return error_at(body, 0, "not enough memory to read the body");
  }
  buffer[0] = '[';
  if (!body.empty()) {
    std::memcpy(buffer.get() + 1, body.data(), body.size());
  }
  buffer[length - 1] = ']';
  std::memset(buffer.get() + length, 0, simdjson::SIMDJSON_PADDING);
  return read_bracketed<Record>(std::string_view(buffer.get() + 1, body.size()), buffer.get());
}

static_assert(READ_HEAD == 1 && READ_TAIL == 1 + simdjson::SIMDJSON_PADDING);

template <typename Record>
ReadResult<Record> from_json_in_place(std::span<char> frame) {
  if (frame.size() < READ_HEAD + READ_TAIL) {
    return error_at({}, 0, "the buffer has no room for reading in place");
  }
  const std::string_view body = frame_body(frame);
  return read_bracketed<Record>(body, frame.data());
}

template ReadResult<CreateNoteResponse> from_json<CreateNoteResponse>(std::string_view);
template ReadResult<NoteResponse> from_json<NoteResponse>(std::string_view);
template ReadResult<AbuseReportResponse> from_json<AbuseReportResponse>(std::string_view);
template ReadResult<ContactResponse> from_json<ContactResponse>(std::string_view);
template ReadResult<ApiError> from_json<ApiError>(std::string_view);
template ReadResult<CreateNoteResponse> from_json_in_place<CreateNoteResponse>(std::span<char>);
template ReadResult<NoteResponse> from_json_in_place<NoteResponse>(std::span<char>);
template ReadResult<AbuseReportResponse> from_json_in_place<AbuseReportResponse>(std::span<char>);
template ReadResult<ContactResponse> from_json_in_place<ContactResponse>(std::span<char>);
template ReadResult<ApiError> from_json_in_place<ApiError>(std::span<char>);
template ReadResult<NoteResponseInPlace> from_json_in_place<NoteResponseInPlace>(std::span<char>);
template ReadResult<CreateNoteRequest> from_json<CreateNoteRequest>(std::string_view);
template ReadResult<DeleteNoteRequest> from_json<DeleteNoteRequest>(std::string_view);
template ReadResult<AbuseReportRequest> from_json<AbuseReportRequest>(std::string_view);
template ReadResult<ContactRequest> from_json<ContactRequest>(std::string_view);
template ReadResult<CreateNoteRequest> from_json_in_place<CreateNoteRequest>(std::span<char>);
template ReadResult<DeleteNoteRequest> from_json_in_place<DeleteNoteRequest>(std::span<char>);
template ReadResult<AbuseReportRequest> from_json_in_place<AbuseReportRequest>(std::span<char>);
template ReadResult<ContactRequest> from_json_in_place<ContactRequest>(std::span<char>);

}  // namespace models
