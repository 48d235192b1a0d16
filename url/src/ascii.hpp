// Small ASCII character tests shared by the parser and the host parsers.
#pragma once

namespace url::detail {

inline bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_alphanumeric(int c) {
  return is_ascii_digit(c) || is_ascii_alpha(c);
}
inline char to_ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace url::detail
