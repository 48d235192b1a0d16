#include "text/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

namespace text {

namespace {

// Whether a character of `utf8` has the White_Space property: every one of
// them (`all`), or any one. A byte that starts no well-formed sequence has
// not.
bool white_space_in(std::string_view utf8, bool all) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if ((c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) != all) {
      return !all;
    }
  }
  return all;
}

}  // namespace

bool is_blank(std::string_view utf8) {
  return white_space_in(utf8, true);
}

bool has_white_space(std::string_view utf8) {
  return white_space_in(utf8, false);
}

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return lowered;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> read_digits(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> read_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude is read unsigned so that the most negative value fits.
  const std::optional<std::uint64_t> magnitude = read_digits(text);
  if (!magnitude) {
    return std::nullopt;
  }
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > MAX + 1) {
      return std::nullopt;
    }
    return *magnitude == MAX + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > MAX) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<unsigned char> del_or_c1_at(std::string_view utf8, std::size_t i) {
  const auto byte = static_cast<unsigned char>(utf8[i]);
  if (byte == 0x7f) {
    return byte;
  }
  // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
  if (byte == 0xc2 && i + 1 < utf8.size()) {
    const auto next = static_cast<unsigned char>(utf8[i + 1]);
    if (next >= 0x80 && next <= 0x9f) {
      return next;
    }
  }
  return std::nullopt;
}

namespace {

// Escaping into either output type (std::string, secret::Text).
template <typename Out>
Out escape_controls_as(std::string_view utf8) {
  Out out;
  out.reserve(utf8.size());
  const auto escape = [&out](unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", value);
    out += buffer;
  };
  const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::uint8_t byte = data[at];
    if (byte < 0x80) {
      // A carriage return that ends a line ("\r\n") is harmless; alone it
      // moves the cursor back over what was written.
      const bool line_end = byte == '\r' && at + 1 < utf8.size() && data[at + 1] == '\n';
      if ((byte < 0x20 && byte != '\n' && byte != '\t' && !line_end) || byte == 0x7f) {
        escape(byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    // One UTF-8 sequence: at most four bytes, so the window fits an int32_t.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, utf8.size() - at));
    std::int32_t length = 0;
    UChar32 c;
    U8_NEXT(data + at, length, window, c);
    if (c >= 0x80 && c <= 0x9f) {
      // U+0080 to U+009F, the C1 controls (C2 80 to C2 9F in UTF-8).
      escape(static_cast<unsigned>(c));
    } else if (c >= 0) {
      out += utf8.substr(at, static_cast<std::size_t>(length));
    } else {
      // A byte outside any valid sequence: 0x80 to 0x9F are C1 controls to a
      // terminal that is not in UTF-8 mode (0x9B starts a control sequence).
      length = 1;
      if (byte <= 0x9f) {
        escape(byte);
      } else {
        out += static_cast<char>(byte);
      }
    }
    at += static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the distance table: the one before the previous, the
  // previous and the current, for the swap of two neighbours.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    previous[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::string escape_controls(std::string_view utf8) {
  return escape_controls_as<std::string>(utf8);
}

secret::Text escape_secret_controls(std::string_view utf8) {
  return escape_controls_as<secret::Text>(utf8);
}

}  // namespace text
