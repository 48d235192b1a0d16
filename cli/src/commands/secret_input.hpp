// Secrets that do not come from the command line: a password read from a
// file (--password-file), a note reference read from standard input (written
// as "-"), and a password asked for on the terminal without echo. Everything
// read lands in secret::Text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace commands {

// The reference that stands for a line of standard input.
inline constexpr std::string_view FROM_STANDARD_INPUT = "-";

// How long a line read for a password or a note reference may be, line
// break excluded: far more than either needs, and a file without line
// breaks (or an endless one) is refused at once instead of read whole.
inline constexpr std::size_t MAX_SECRET_LINE = std::size_t{64} << 10;

// --password, else the first line of --password-file (its line break
// removed; "-" is standard input), else nothing. The parser does not let both be given. A file that
// gives no password is refused, naming it: an empty file, one already read to
// its end (standard input that the note was read from), an empty first line,
// or a first line longer than MAX_SECRET_LINE.
Result<std::optional<secret::Text>> password_option(const std::optional<secret::Text>& password,
                                                    const std::optional<std::string>& file);

// What a failure to read a "-" reference says, over its cause.
inline constexpr std::string_view REFERENCE_INPUT_FAILURE =
    "Failed to read a note reference from standard input";

// A note reference written "-": the first line of standard input, its line
// break removed. When standard input is a terminal, it is asked for after a
// prompt and read without echo, as a password is: the URL may hold one. An
// empty line or input is refused.
Result<secret::Text> read_reference_from_standard_input();

// Asks a person for the password on the terminal: when standard input is
// one, or, once standard input has been read for something else, on the
// controlling terminal if there is one. Writes `notice` (when not empty) and
// "Password: ", reads a line with echo off, and moves to a new line. Nothing
// when there is no terminal to ask on, or when it gives end of input at once.
//
// While echo is off, the terminal is restored before any signal that ends
// the process takes effect, and before Ctrl-Z stops it; when the process is
// continued, echo goes off again and the prompt is shown again.
Result<std::optional<secret::Text>> ask_for_password(bool standard_input_used,
                                                     std::string_view notice = {});

}  // namespace commands
