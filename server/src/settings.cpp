/*
 * Binds each command-line option, also usable as a configuration file key, to a field of one
 * settings object, then checks the parsed result. The work has two phases around the parse: the
 * options are declared first, the parser then writes through the references they hold, and the
 * final step tests what no single option can show and derives the listener's host and port. The
 * settings object must therefore stay alive and in place until parsing ends. A field whose option
 * is not given keeps its initial value.
 */
#include "settings.hpp"

#include <charconv>
#include <chrono>

namespace server {
namespace {

// An option whose value is a number of seconds, kept in a duration.
void add_seconds(CLI::App& app, const std::string& name, std::chrono::seconds& value,
                 const std::string& description) {
  // The value is parsed as a plain number and the callback turns it into a duration, so
  // `--idle-timeout 90` stores 90 seconds. The range runs from one second to a day (86400), so 0
  // is refused and cannot mean "no timeout". The help text takes its default from `value` as it
  // stands at this call, before any parsing.
  app.add_option_function<unsigned>(
         name, [&value](const unsigned& given) { value = std::chrono::seconds(given); },
         description)
      ->type_name("SECONDS")
      ->default_str(std::to_string(value.count()))
      ->check(CLI::Range(1u, 86400u));
}

}  // namespace

void add_options(CLI::App& app, Settings& settings) {
  ListenSettings& listener = settings.listener;
  app.set_config("--config", "", "Read settings from this file (TOML or INI; keys as the options)")
      ->type_name("FILE");
  // A misspelt key in the file is an error, not a setting silently left out.
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.add_option("--listen", settings.listen, "Address and port to listen on (port 0: a free one)")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  // Not marked as required here: an empty value is caught in finish_settings, whose message also
  // mentions the configuration file.
  app.add_option("--database", settings.database,
                 "The note store: an SQLite file, or a postgresql:// URI")
      ->type_name("FILE|URI");
  app.add_option("--base-path", settings.base_path,
                 "Serve everything below this path (behind a reverse proxy)")
      ->type_name("PATH");
  // From 1 KiB to 64 GiB. The shifted 1 is a std::size_t because a shift by 36 does not fit an
  // int.
  app.add_option("--max-request-bytes", listener.max_request_bytes, "Largest request body accepted")
      ->type_name("BYTES")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 36));
  app.add_option("--max-header-bytes", listener.max_header_bytes, "Largest request header accepted")
      ->type_name("BYTES")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 24));
  add_seconds(app, "--header-timeout", listener.header_timeout,
              "Time allowed for a request's header to arrive");
  add_seconds(app, "--body-timeout", listener.body_timeout,
              "Time allowed for a request's body to arrive, and for a reply to be taken");
  add_seconds(app, "--idle-timeout", listener.idle_timeout,
              "Time a kept-alive connection may wait for its next request");
  app.add_option("--max-connections", listener.max_connections,
                 "Connections served at once; more are refused with 503")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  // Has no range check, since 0 is a meaningful value that turns the limit off.
  app.add_option("--create-rate-limit", settings.create_rate_limit,
                 "Notes a minute that one address may create (0: no limit)")
      ->type_name("N")
      ->capture_default_str();
  // At least 1, because a bucket with room for no create could let none through; the limit is
  // turned off with --create-rate-limit 0 instead.
  app.add_option("--create-burst", settings.create_burst,
                 "Notes that one address may create at once before the rate limit applies")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000000u));
  app.add_option("--trusted-proxy", listener.trusted_proxies,
                 "A proxy (address or network) whose X-Forwarded-For names the client")
      ->type_name("ADDRESS");
  app.add_option("--max-expiry-days", settings.limits.max_expiry_days,
                 "Longest expiry that a note may ask for, in days")
      ->type_name("DAYS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 36500u));
  // `default_str` only sets what the help shows. The value in force without the option is the
  // initializer in NoteLimits, so a change there needs the same change here.
  app.add_option("--allow-no-expiry", settings.limits.allow_no_expiry,
                 "Whether a note may never expire (false: such notes are refused)")
      ->type_name("BOOL")
      ->default_str("true");
  // The bounds are signed like the field, and the upper one fits its 32 bits.
  app.add_option("--max-views", settings.limits.max_views,
                 "Highest view limit that a note may ask for")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000000));
  app.add_option("--tls-cert", listener.tls_cert,
                 "Serve HTTPS with this certificate chain (PEM; read again on SIGHUP)")
      ->type_name("FILE");
  app.add_option("--tls-key", listener.tls_key, "The private key of --tls-cert (PEM)")
      ->type_name("FILE");
  app.add_option("--threads", listener.io_threads, "Threads that serve connections")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  app.add_option("--store-threads", listener.store_threads, "Threads that wait for the note store")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1024u));
  add_seconds(app, "--sweep-interval", listener.sweep_interval,
              "How often expired notes are dropped");
  app.add_option("--access-log", listener.access_log,
                 "Log each request (method, route, status, time) on standard error")
      ->type_name("BOOL")
      ->default_str("true");

  // At most one subcommand; with none, `settings.admin` stays `none` and the program serves.
  app.require_subcommand(0, 1);
  // Lets the main options follow a subcommand, as in `stats --database notes.db`. Subcommands
  // inherit this when they are created, so it has to come before them.
  app.fallthrough();
  app.add_subcommand("reports", "Print the abuse reports, one JSON object a line")
      ->callback([&settings] { settings.admin = AdminCommand::reports; });
  app.add_subcommand("messages", "Print the contact messages, one JSON object a line")
      ->callback([&settings] { settings.admin = AdminCommand::messages; });
  CLI::App* remove = app.add_subcommand("remove", "Remove a note (a moderator's removal)");
  // Required only when `remove` is used; the other subcommands parse without an ID.
  remove->add_option("ID", settings.remove_id, "The note's ID")->required();
  remove->callback([&settings] { settings.admin = AdminCommand::remove; });
  app.add_subcommand("stats", "Print how many notes, reports and messages the store holds")
      ->callback([&settings] { settings.admin = AdminCommand::stats; });
}

// Call this after parsing. It stops at the first failed check and returns that error.
Status finish_settings(Settings& settings) {
  if (settings.database.empty()) {
    return ErrorChain("No note store given: set --database (or database in the --config file)");
  }
  // True when just one of the two is given; both or neither pass.
  if (settings.listener.tls_cert.empty() != settings.listener.tls_key.empty()) {
    return ErrorChain("--tls-cert and --tls-key go together");
  }
  const std::string& listen = settings.listen;
  // The last colon splits host from port, since an IPv6 address has colons of its own:
  // "[::1]:8080" splits at index 5. A leading colon, as in ":8080", leaves no host and is refused.
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return ErrorChain("Invalid --listen '" + listen + "': expected HOST:PORT");
  }
  std::string host = listen.substr(0, colon);
  // Strips the brackets of an IPv6 host, "[::1]" to "::1". An empty pair "[]" is left as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const char* first = listen.data() + colon + 1;
  const char* last = listen.data() + listen.size();
  const auto [end, error] = std::from_chars(first, last, port);
  // The whole rest must be digits: "80x" stops before `last`, and a number too large for
  // `unsigned` sets `error`. 70000 parses but exceeds 65535, so the narrowing cast below cannot
  // lose bits.
  if (error != std::errc() || end != last || first == last || port > 65535) {
    return ErrorChain("Invalid --listen '" + listen + "': the port must be 0 to 65535");
  }
  // Written only once every check has passed, so a refused --listen leaves the listener's host and
  // port unchanged.
  settings.listener.host = host;
  settings.listener.port = static_cast<std::uint16_t>(port);
  return {};
}

}  // namespace server
