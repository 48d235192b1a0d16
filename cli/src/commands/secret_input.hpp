// Secrets that do not come from the command line: a password read from a
// file (--password-file), a note reference read from standard input (written
// as "-"), and a password asked for on the terminal without echo. Everything
// read lands in secret::Text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace commands {

// The reference that stands for a line of standard input.
inline constexpr std::string_view FROM_STANDARD_INPUT = "-";

// --password, else the first line of --password-file (its line break
// removed), else nothing. The parser does not let both be given.
Result<std::optional<secret::Text>> password_option(const std::optional<secret::Text>& password,
                                                    const std::optional<std::string>& file);

// One line of standard input, its line break removed.
Result<secret::Text> read_standard_input_line();

// Asks a person for the password on the terminal: when standard input is
// one, or, once standard input has been read for something else, on the
// controlling terminal if there is one. Writes "Password: ", reads a line
// with echo off (restored afterwards, also when a signal ends the process
// meanwhile), and moves to a new line. Nothing when there is no terminal to
// ask on, or when it gives end of input at once.
Result<std::optional<secret::Text>> ask_for_password(bool standard_input_used);

}  // namespace commands
