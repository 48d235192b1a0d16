// A text drawn as a QR code for a terminal. Pure: the caller decides where
// the drawing goes. The text is a note URL with its password, and the
// drawing encodes it, so both are secret::Text.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace qr_code {

// The most bytes that a QR code holds: version 40 in byte mode at error
// correction level L.
inline constexpr std::size_t LARGEST_TEXT = 2953;

// Whether a text of `size` bytes fits in a QR code; the failure says why
// not. Callers may check a text before they have all of it.
Status fits(std::size_t size);

// `text` in byte mode at error correction level L (the smallest code: a
// screen is read with few errors), drawn with upper half blocks (U+2580),
// two module rows per line: the foreground is the upper module, the
// background the lower one, both set explicitly (dark: black, light: bright
// white) so that the terminal's own colours never show. A quiet zone of four
// light modules surrounds the code. Each line ends with "\x1b[0m\n". A
// drawing wider than `columns` (one column a module) would wrap into pieces
// that no reader puts together: it fails, saying how many columns it needs.
Result<secret::Text> draw_qr_code(std::string_view text, std::size_t columns);

}  // namespace qr_code
