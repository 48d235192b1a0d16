/*
 * Checks, lower-cases and escapes UTF-8 text, using ICU for all but the escaping. is_valid_utf8
 * and is_blank walk code points with U8_NEXT, which moves `i` past each sequence and yields a
 * negative value for a malformed one. to_lower goes through ICU's UTF-16 string, while
 * escape_controls works on bytes.
 */
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace text {

bool is_valid_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

bool is_blank(std::string_view utf8) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    // Malformed bytes count as not blank; empty text never gets here and is blank.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      return false;
    }
  }
  return true;
}

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  // The root locale keeps the result independent of the user's language: "I" becomes "i" under
  // Turkish settings too.
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return lowered;
}

std::string escape_controls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  auto escape = [&out](unsigned value) {
    // An escape takes four characters and a terminating null; ESC becomes \x1b.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", value);
    out += buffer;
  };
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
      escape(byte);
    } else if (byte == 0xc2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
      escape(static_cast<unsigned char>(utf8[i + 1]));
      // Both bytes are used up: C2 9B becomes \x9b, while C2 A0 is copied unchanged.
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace text
