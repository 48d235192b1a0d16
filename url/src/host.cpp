/*
 * Turns the host text of a URL into its serialized form or a ParseError. An opening bracket
 * selects the IPv6 route and the opaque flag selects plain percent-encoding; other input is
 * percent-decoded, converted to ASCII and checked for forbidden characters. The last label of that
 * ASCII name then decides whether it must parse as an IPv4 address or is returned as a domain.
 * Addresses pass through integers and are written out afresh, so different spellings of one
 * address give the same text. Helpers report failure as an empty optional, and parse_host chooses
 * the error.
 */
#include "host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ascii.hpp"
#include "idna.hpp"
#include "percent_encode.hpp"
#include "text/text.hpp"
#include "utf8.hpp"

namespace url::detail {

namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// "%" is refused because this runs after percent-decoding: "%2541" has become "%41" by then, and
// it is rejected rather than decoded a second time.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Gives one part more than there are dots, so the result is never empty and callers may use back()
// unchecked: "1.2." yields "1", "2" and "". The parts are views into the input.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Numbers above 2^32 are kept as 2^32: every such value is out of range for
// an address, and the cap keeps the arithmetic from overflowing.
constexpr std::uint64_t NUMBER_CAP = std::uint64_t{1} << 32;

// One part of an IPv4 address: decimal, octal after a leading "0", or
// hexadecimal after "0x" or "0X". "0x" alone is zero.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // The size test above keeps a lone "0" decimal. "010" loses its first digit here and reads as
    // octal 10, which is 8.
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (const std::optional<int> hex = text::hex_value(c); radix == 16 && hex) {
      digit = static_cast<unsigned>(*hex);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Capping in every round means value is at most 2^32 before the next multiplication, so even
    // radix 16 stays far below 64 bits.
    if (value > NUMBER_CAP) {
      value = NUMBER_CAP;
    }
  }
  return value;
}

// Whether a domain is to be read as an IPv4 address: its last label (a
// trailing empty label aside) is all decimal digits or an IPv4 number.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    // Digits alone are enough, even where the number is malformed: "a.09" is not valid octal, but
    // it must reach parse_ipv4 and fail there instead of passing as a domain.
    bool all_digits = true;
    for (const char c : last) {
      all_digits = all_digits && is_ascii_digit(c);
    }
    if (all_digits) {
      return true;
    }
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) {
      return std::nullopt;
    }
    numbers.push_back(*number);
  }
  // Every number but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  // The last number fills the bytes that the parts before it left.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  // Two numbers give a limit of 2^24 and four give 256. A single number has the limit 2^32, which
  // a capped value also reaches, so oversized input is refused here.
  if (numbers.back() >= limit) {
    return std::nullopt;
  }
  // For "127.1" this starts at 1 and adds 127 << 24, giving 0x7F000001, or 127.0.0.1.
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) {
      out.push_back('.');
    }
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Expects the text without its brackets. piece_index is the next slot to fill, and compress
// remembers the slot that follows a "::", which itself takes up one slot because it stands for at
// least one zero piece.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  const auto hex_at = [&](std::size_t i) -> std::optional<int> {
    return i < input.size() ? text::hex_value(input[i]) : std::nullopt;
  };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') {
      return std::nullopt;
    }
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) {
      return std::nullopt;
    }
    // The colon after a piece is consumed further down, so a colon seen here is the second of a
    // "::". Only one is allowed, since two would leave the length of each gap open.
    if (at(pointer) == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A fifth digit is left unread and then fails the separator check below.
    while (length < 4) {
      const std::optional<int> digit = hex_at(pointer);
      if (!digit) {
        break;
      }
      value = value * 0x10 + static_cast<unsigned>(*digit);
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) {
        return std::nullopt;
      }
      // The digits were read as hexadecimal, so go back and read them again as decimal.
      pointer -= length;
      if (piece_index > 6) {
        return std::nullopt;
      }
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) {
          return std::nullopt;
        }
        while (is_ascii_digit(at(pointer))) {
          const auto number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A second digit after a zero is refused: "0" is accepted but "01" is not.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) {
            return std::nullopt;
          }
          ++pointer;
        }
        // Two decimal numbers share one piece: 1 and then 2 give 0x0102.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece_index;
        }
      }
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end is an error, while "1::" passes because another colon still
      // follows this one.
      if (at(pointer) == -1) {
        return std::nullopt;
      }
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Move the pieces after the "::" to the end.
    std::size_t swaps = piece_index - *compress;
    // For "1::2" the pieces are 1, 0, 2 with compress at 2 and one swap to do: slot 2 trades
    // places with slot 7, leaving zeros between.
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero
// pieces is written as "::".
std::string serialize_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict comparison skips single zero pieces and keeps the earlier of two
  // equally long runs.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) {
      ++end;
    }
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) {
      continue;
    }
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece, that piece has already written the first colon of the pair.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // The last digit is written even when zero, so 0x00a0 gives "a0" and 0 gives "0".
      if (leading && digit == 0 && shift > 0) {
        continue;
      }
      leading = false;
      out.push_back(HEX_DIGITS[digit]);
    }
    if (i != 7) {
      out.push_back(':');
    }
  }
  out.push_back(']');
  return out;
}

// An empty input gives an empty host, not an error, and "%" is accepted, so existing escapes stay
// in the text undecoded.
std::variant<std::string, ParseError> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return ParseError::InvalidDomainCharacter;
    }
  }
  std::string out;
  percent_encode_append(out, input, EncodeSet::C0Control);
  return out;
}

}  // namespace

std::variant<std::string, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return ParseError::InvalidIpv6Address;
    }
    const std::optional<Ipv6Address> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return ParseError::InvalidIpv6Address;
    }
    return serialize_ipv6(*address);
  }
  if (is_opaque) {
    return parse_opaque_host(input);
  }
  // Decoding can produce ill-formed bytes, so the UTF-8 repair has to come after it;
  // domain_to_ascii expects well-formed input.
  const std::string domain = to_valid_utf8(percent_decode(input));
  std::optional<std::string> ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain || ascii_domain->empty()) {
    return ParseError::InvalidInternationalDomainName;
  }
  for (const char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return ParseError::InvalidDomainCharacter;
    }
  }
  // Testing the ASCII form also catches addresses that were written with escapes or with
  // characters that map to digits.
  if (ends_in_a_number(*ascii_domain)) {
    const std::optional<std::uint32_t> address = parse_ipv4(*ascii_domain);
    if (!address) {
      return ParseError::InvalidIpv4Address;
    }
    return serialize_ipv4(*address);
  }
  return std::move(*ascii_domain);
}

}  // namespace url::detail
