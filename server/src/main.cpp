// quillvault-server: the notes service. Reads its settings, opens the note
// store, and either serves (listener.hpp) or runs one operator's command
// (admin.hpp) on the store.

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <memory>

#include "admin.hpp"
#include "listener.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "store/store.hpp"

namespace {

// Every connection takes a descriptor: the soft limit goes up to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int fail(const ErrorChain& error) {
  const std::string report = render_error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

int run(server::Settings& settings) {
  if (Status finished = server::finish_settings(settings); !finished) {
    return fail(finished.error());
  }
  Result<std::unique_ptr<store::Store>> opened = store::open(settings.database);
  if (!opened) {
    return fail(std::move(opened).error().context("Failed to open the note store"));
  }
  store::Store& store = *opened.value();
  if (settings.admin != server::AdminCommand::none) {
    Status done = server::run_admin(settings, store);
    return done ? 0 : fail(done.error());
  }

  raise_descriptor_limit();
  server::SystemClock clock;
  server::RateLimiter create_limiter(settings.create_rate_limit, settings.create_burst);
  server::Routes routes(store, settings.base_path, settings.limits, clock, create_limiter);
  // Routes beyond the API (the browser page's) are added here, with routes.add().
  Status served = server::serve(settings.listener, routes, store);
  return served ? 0 : fail(served.error());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app("quillvault-server: the notes service that quillvault talks to",
               "quillvault-server");
  app.set_version_flag("--version", "quillvault-server " QUILLVAULT_VERSION);
  server::Settings settings;
  server::add_options(app, settings);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end with 0; a rejected command line or config file
    // with 2, as the client's does.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return run(settings);
}
