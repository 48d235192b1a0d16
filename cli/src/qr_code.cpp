#include "qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>

namespace qr_code {

namespace {

// Light modules around the code on every side, as readers expect.
constexpr int QUIET_ZONE = 4;

// One cell: its foreground is the upper module, its background the lower.
constexpr std::string_view UPPER_HALF_BLOCK = "\u2580";
constexpr std::string_view RESET = "\x1b[0m";
// The longest colour sequence that append_colours writes.
constexpr std::size_t LONGEST_COLOURS = std::string_view("\x1b[97;107m").size();

// The module array encodes the text: it is zeroed before the library frees it.
struct WipingFree {
  void operator()(QRcode* code) const noexcept {
    secret::wipe_bytes(code->data, static_cast<std::size_t>(code->width) * code->width);
    QRcode_free(code);
  }
};

ErrorChain too_long() {
  return ErrorChain("too long for a QR code, which holds at most " + std::to_string(LARGEST_TEXT) +
                    " bytes");
}

// Dark is black, light is bright white, for the foreground and background.
void append_colours(secret::Text& out, bool upper_dark, bool lower_dark) {
  out += upper_dark ? "\x1b[30;" : "\x1b[97;";
  out += lower_dark ? "40m" : "107m";
}

}  // namespace

Status fits(std::size_t size) {
  if (size > LARGEST_TEXT) {
    return too_long();
  }
  return {};
}

Result<secret::Text> draw_qr_code(std::string_view text, std::size_t columns) {
  if (Status fitting = fits(text.size()); !fitting) {
    return std::move(fitting).error();
  }
  const std::unique_ptr<QRcode, WipingFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L));
  if (!code) {
    if (errno == ERANGE) {
      return too_long();
    }
    return ErrorChain(os_error_text(errno));
  }

  // The code with its quiet zone; a row below the last one (the code's width
  // is odd) is light, as the quiet zone is.
  const int width = code->width;
  const int size = width + 2 * QUIET_ZONE;
  if (static_cast<std::size_t>(size) > columns) {
    return ErrorChain("the terminal is too narrow: " + std::to_string(size) + " columns needed, " +
                      std::to_string(columns) + " available");
  }
  const auto dark = [&code, width](int x, int y) {
    x -= QUIET_ZONE;
    y -= QUIET_ZONE;
    return x >= 0 && y >= 0 && x < width && y < width && (code->data[y * width + x] & 1) != 0;
  };
  const int lines = (size + 1) / 2;
  secret::Text out;
  out.reserve(static_cast<std::size_t>(lines) *
              (static_cast<std::size_t>(size) * (LONGEST_COLOURS + UPPER_HALF_BLOCK.size()) +
               RESET.size() + 1));
  for (int line = 0; line < lines; ++line) {
    // A colour sequence starts each line and marks each change within it.
    bool first = true;
    bool upper_was = false;
    bool lower_was = false;
    for (int x = 0; x < size; ++x) {
      const bool upper = dark(x, 2 * line);
      const bool lower = dark(x, 2 * line + 1);
      if (first || upper != upper_was || lower != lower_was) {
        append_colours(out, upper, lower);
        first = false;
        upper_was = upper;
        lower_was = lower;
      }
      out += UPPER_HALF_BLOCK;
    }
    out += RESET;
    out += '\n';
  }
  return out;
}

}  // namespace qr_code
