#include "support/error_chain.hpp"

#include <cstdio>
#include <cstring>

ErrorChain ErrorChain::context(std::string message) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

namespace {

// Appends `text`, putting `indent` after every line break so that each
// further line of a cause (an empty one too) stays under its first line.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') {
      out += indent;
    }
  }
}

}  // namespace

std::string render_error_report(const ErrorChain& error) {
  std::string out = "Error: ";
  out += error.message();
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "\n%5zu: ", i);
        out += prefix;
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not point into buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}
