// The operator's commands on the service's store: reports, messages,
// remove ID, stats. Their output goes to standard output; texts that came
// from outside (a report's reason, a message) are written as JSON strings,
// so that no control character of theirs reaches the operator's terminal.
#pragma once

#include <string>

#include "settings.hpp"
#include "store/store.hpp"
#include "support/error_chain.hpp"

namespace server {

// Runs `settings.admin` (not none) on `store`.
Status run_admin(const Settings& settings, store::Store& store);

// The lines that the commands print, for tests.
std::string report_line(const store::Report& report);
std::string message_line(const store::Message& message);
std::string stats_text(const store::Stats& stats);

}  // namespace server
