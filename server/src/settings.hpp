// The service's command line: every setting is an option, and the same keys
// may be given in a configuration file (--config FILE, TOML or INI: `key =
// value` lines with the option's long name as the key). An option on the
// command line wins over the file.
//
// Without a subcommand the program serves; the subcommands are the
// operator's: reports, messages, remove ID, stats, on the same store.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "listener.hpp"
#include "routes.hpp"
#include "support/error_chain.hpp"

namespace server {

enum class AdminCommand { none, reports, messages, remove, stats };

struct Settings {
  std::string listen = "127.0.0.1:8080";
  std::string database;
  std::string base_path;
  NoteLimits limits;
  std::uint32_t create_rate_limit = 30;  // creates a minute per address; 0: no limit
  std::uint32_t create_burst = 10;
  ListenSettings listener;
  AdminCommand admin = AdminCommand::none;
  std::string remove_id;
};

// Declares the options and subcommands on `app`, writing into `settings`.
void add_options(CLI::App& app, Settings& settings);

// Checks what the parser cannot, and splits --listen into the listener's host
// and port.
Status finish_settings(Settings& settings);

}  // namespace server
