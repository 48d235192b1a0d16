/*
 * Copies valid input straight through and otherwise rebuilds it one code point at a time, so
 * well-formed sequences keep their exact bytes.
 */
#include "utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "text/text.hpp"

namespace url::detail {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size() + 16);
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 c = 0;
    // U8_NEXT advances i past what it read and sets c negative for an ill-formed sequence, so
    // "a\xFFb" keeps both letters around one replacement.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(REPLACEMENT_CHARACTER);
    } else {
      out.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace url::detail
