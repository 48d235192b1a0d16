// Writing the program's normal output to standard output and standard error.
//
// Every byte must arrive: a failed write of normal output is a fatal failure
// (for example standard output is a closed pipe), returned as a fatal
// ErrorChain so that the entry ends the process without an error report.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error_chain.hpp"

namespace output {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
// A write that accepts no bytes fails with "failed to write whole buffer";
// other failures carry the system's text (see os_error_text).
Status write_all(int fd, std::string_view bytes);

// Normal output of a command; a failure is fatal.
Status write_stdout(std::string_view bytes);
Status write_stderr(std::string_view bytes);

// Whether `fd` is a terminal.
bool is_terminal(int fd);

// The width in columns of the terminal `fd`, asked of the terminal now (it
// changes when its window does); nothing when `fd` is not a terminal or the
// terminal does not know its width.
std::optional<std::size_t> terminal_columns(int fd);

// Text that came from the service, as it may be written to `fd`: with its
// control characters escaped when `fd` is a terminal (so that a hostile
// service cannot drive the user's terminal), exactly as received otherwise.
std::string shown_on(int fd, std::string_view service_text);

}  // namespace output
