/*
 * Escapes bytes by testing each one against a set assembled from small character predicates, and
 * undoes the escaping in a separate pass. '%' is in none of the sets, so encoding leaves existing
 * escapes alone, and a literal "%41" in the input decodes to "A".
 */
#include "percent_encode.hpp"

#include <optional>

#include "text/text.hpp"

namespace url::detail {

namespace {

bool in_fragment_only(unsigned char byte) {
  return byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`';
}

bool in_query_only(unsigned char byte) {
  return byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>';
}

bool in_path_only(unsigned char byte) {
  return byte == '?' || byte == '^' || byte == '`' || byte == '{' || byte == '}';
}

bool in_userinfo_only(unsigned char byte) {
  return byte == '/' || byte == ':' || byte == ';' || byte == '=' || byte == '@' ||
         (byte >= '[' && byte <= '^') || byte == '|';
}

}  // namespace

// Query leaves '`' alone although Fragment escapes it, and Path leaves '\'' alone although
// SpecialQuery escapes it.
bool in_encode_set(unsigned char byte, EncodeSet set) {
  if (byte < 0x20 || byte > 0x7E) {
    return true;
  }
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return in_fragment_only(byte);
    case EncodeSet::Query:
      return in_query_only(byte);
    case EncodeSet::SpecialQuery:
      return in_query_only(byte) || byte == '\'';
    case EncodeSet::Path:
      return in_query_only(byte) || in_path_only(byte);
    case EncodeSet::Userinfo:
      return in_query_only(byte) || in_path_only(byte) || in_userinfo_only(byte);
  }
  return true;
}

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    // Where char is signed, 0xC3 would be negative and byte >> 4 would index before HEX_DIGITS; as
    // unsigned it gives "%C3".
    const auto byte = static_cast<unsigned char>(ch);
    if (in_encode_set(byte, set)) {
      out.push_back('%');
      out.push_back(HEX_DIGITS[byte >> 4]);
      out.push_back(HEX_DIGITS[byte & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const std::optional<int> high = text::hex_value(input[i + 1]);
      const std::optional<int> low = text::hex_value(input[i + 2]);
      if (high && low) {
        out.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        continue;
      }
    }
    // Only the '%' itself is copied after a failed match, so the next characters are examined
    // afresh: "%%41" becomes "%A".
    out.push_back(input[i]);
  }
  return out;
}

}  // namespace url::detail
