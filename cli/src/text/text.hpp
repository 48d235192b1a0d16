// Text helpers for the commands: UTF-8 checks, the Unicode White_Space and
// lower-case rules, and escaping of untrusted text shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view bytes);

// True when the text is empty once characters with the Unicode White_Space
// property are removed from both ends.
bool is_blank(std::string_view utf8);

// The full Unicode lower-case mapping (one character may become several).
std::string to_lower(std::string_view utf8);

// Makes text from a third party (the service, a note's author) harmless for a
// terminal: C0 control characters other than line feed and tab, a carriage
// return unless a line feed follows it, DEL, the C1 controls and the bytes
// 0x80 to 0x9F outside a valid UTF-8 sequence are written as visible escapes
// ("\x1b"). Everything else is kept byte for byte.
std::string escape_controls(std::string_view utf8);

}  // namespace text
