// The QR code drawn by a short-lived process of its own. The QR library
// copies the text it encodes (a note URL with its password) into buffers of
// the C heap that it frees without zeroing them, and has no way to be given
// other allocation functions: those copies must not stay in the process that
// holds the note's secrets. The program is started again with
// DRAWER_ARGUMENT, reads the text on its standard input, writes the drawing
// and ends; its memory ends with it.
#pragma once

#include <string_view>

#include "support/error_chain.hpp"

namespace qr_code {

inline constexpr std::string_view DRAWER_ARGUMENT = "--internal-draw-qr-code";

// Draws `text` (see draw_qr_code) onto the terminal `fd`, as wide as its
// window is, from the drawing process; a failure carries the drawing
// process's own reason (a terminal too narrow, or of no known width, among
// them).
Status draw_in_own_process(std::string_view text, int fd);

// The drawing process's work, which main runs when the program was started
// with DRAWER_ARGUMENT; returns its exit status.
int run_drawer();

}  // namespace qr_code
