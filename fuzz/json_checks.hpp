// The checks that the harnesses of the JSON readers share: the position at
// the end of a failure's description, and the frame that reading in place
// reads from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "check.hpp"
#include "models/json.hpp"

namespace fuzz {

// Reads "<digits>" at the start of `text`; the value and what follows.
inline std::optional<std::pair<std::size_t, std::string_view>> read_number(std::string_view text) {
  std::size_t value = 0;
  std::size_t length = 0;
  while (length < text.size() && text[length] >= '0' && text[length] <= '9' && length < 12) {
    value = value * 10 + static_cast<std::size_t>(text[length] - '0');
    ++length;
  }
  if (length == 0) {
    return std::nullopt;
  }
  return std::pair{value, text.substr(length)};
}

// The description ends with " at line L column C" for a line and a column
// within the body (or just past its end).
inline void check_position(std::string_view description, std::string_view body) {
  const std::size_t at = description.rfind(" at line ");
  FUZZ_CHECK(at != std::string_view::npos && at > 0);
  const auto line = read_number(description.substr(at + 9));
  FUZZ_CHECK(line && line->second.starts_with(" column "));
  const auto column = read_number(line->second.substr(8));
  FUZZ_CHECK(column && column->second.empty());

  std::size_t lines = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < body.size() && lines < line->first; ++i) {
    if (body[i] == '\n') {
      ++lines;
      line_start = i + 1;
    }
  }
  FUZZ_CHECK(line->first >= 1 && lines == line->first);
  const std::size_t line_end = std::min(body.find('\n', line_start), body.size());
  FUZZ_CHECK(column->first >= 1 && column->first <= line_end - line_start + 1);
}

// The body in the frame that reading in place expects: free bytes before and
// after it, which the reader may write.
inline std::span<char> frame_around(std::string_view body) {
  static std::string frame;
  frame.assign(models::READ_HEAD, '\0');
  frame.append(body);
  frame.append(models::READ_TAIL, '\0');
  return {frame.data(), frame.size()};
}

}  // namespace fuzz
