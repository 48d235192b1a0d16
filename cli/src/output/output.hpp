// Writing the program's normal output to standard output and standard error.
//
// Every byte must arrive: a failed write of normal output is a fatal failure
// (for example standard output is a closed pipe), returned as a fatal
// ErrorChain so that the entry ends the process without an error report.
#pragma once

#include <string_view>

#include "../error_chain.hpp"

namespace output {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
// A write that accepts no bytes fails with "failed to write whole buffer";
// other failures carry the system's text (see os_error_text).
Status write_all(int fd, std::string_view bytes);

// Normal output of a command; a failure is fatal.
Status write_stdout(std::string_view bytes);
Status write_stderr(std::string_view bytes);

}  // namespace output
