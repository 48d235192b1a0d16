// The service's settings: options and the same keys in a configuration file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings.hpp"

namespace {

// Runs a command line through the same two steps in each test, the option parser and then
// finish_settings, and gives back whether both passed, the settings and the error text. Tests look
// at the settings only after a success, since a failed parse may have filled in just a part of
// them. Configuration files are written to the temporary directory and removed as soon as they are
// parsed.
struct Parsed {
  bool ok;
  server::Settings settings;
  std::string error;
};

Parsed parse(std::vector<std::string> args) {
  CLI::App app("test", "quillvault-server");
  server::Settings settings;
  server::add_options(app, settings);
  // The parser skips the first argument as the program's name, so without this line it would lose
  // a real one.
  args.insert(args.begin(), "quillvault-server");
  std::vector<const char*> argv;
  // The pointers lead into args, which therefore must not change from here until the parse is
  // done.
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    return {false, settings, error.what()};
  }
  // Reached only when the parser accepted the arguments one by one.
  Status finished = server::finish_settings(settings);
  return {finished.ok(), settings, finished.ok() ? "" : finished.error().message()};
}

TEST(ServerSettingsTest, ListenAddresses) {
  struct Case {
    const char* listen;
    bool ok;
    const char* host;
    unsigned port;
  };
  // Port 0 is accepted and 65535 is the highest. An IPv6 host is given in brackets, which don't
  // become part of the host. Refused are a missing port, a missing host, a port one too high and a
  // port with a letter in it.
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:8443", true, "::1", 8443},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1", false, "", 0},
      {":80", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:8o", false, "", 0},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse({"--listen", c.listen, "--database", "notes.db"});
    EXPECT_EQ(parsed.ok, c.ok) << c.listen << " " << parsed.error;
    if (c.ok) {
      EXPECT_EQ(parsed.settings.listener.host, c.host);
      EXPECT_EQ(parsed.settings.listener.port, c.port);
    }
  }
}

TEST(ServerSettingsTest, RefusedSettings) {
  EXPECT_EQ(parse({}).error,
            "No note store given: set --database (or database in the --config file)");
  EXPECT_EQ(parse({"--database", "n.db", "--tls-cert", "c.pem"}).error,
            "--tls-cert and --tls-key go together");
  // The same database alone is accepted by the last test, so it is the added option that is
  // refused here and in the next two lines.
  EXPECT_FALSE(parse({"--database", "n.db", "--max-views", "0"}).ok);
  EXPECT_FALSE(parse({"--database", "n.db", "--header-timeout", "0"}).ok);
  EXPECT_FALSE(parse({"--database", "n.db", "--no-such-option"}).ok);
}

TEST(ServerSettingsTest, ConfigFileHasTheOptionsKeysAndTheCommandLineWins) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("server-settings-test-" + std::to_string(::getpid()) + ".toml");
  {
    // The inner block closes the file and so writes it out before it is parsed.
    std::ofstream file(path);
    file << "database = \"/var/lib/notes.db\"\n"
            "max-request-bytes = 2048\n"
            "header-timeout = 3\n"
            "trusted-proxy = [\"127.0.0.1\", \"10.0.0.0/8\"]\n"
            "allow-no-expiry = false\n"
            "max-views = 5\n";
  }
  const Parsed parsed = parse({"--config", path.string(), "--max-views", "7", "stats"});
  // Removed before the first ASSERT, which could leave the test early and the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const server::Settings& s = parsed.settings;
  EXPECT_EQ(s.database, "/var/lib/notes.db");
  EXPECT_EQ(s.listener.max_request_bytes, 2048u);
  EXPECT_EQ(s.listener.header_timeout, std::chrono::seconds(3));
  EXPECT_EQ(s.listener.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}));
  EXPECT_FALSE(s.limits.allow_no_expiry);
  EXPECT_EQ(s.limits.max_views, 7);
  EXPECT_EQ(s.admin, server::AdminCommand::stats);
}

TEST(ServerSettingsTest, ConfigFileWithAnUnknownKeyIsRefused) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("server-settings-typo-" + std::to_string(::getpid()) + ".toml");
  {
    std::ofstream file(path);
    file << "database = \"n.db\"\nmax-viewz = 3\n";
  }
  const Parsed parsed = parse({"--config", path.string()});
  std::filesystem::remove(path);
  EXPECT_FALSE(parsed.ok);
  // The error has to name the key, so that a misspelt one can be found.
  EXPECT_NE(parsed.error.find("max-viewz"), std::string::npos) << parsed.error;
}

TEST(ServerSettingsTest, AdminCommands) {
  // The id follows the command directly, and general options may still come after it. Without an
  // id the command is refused.
  const Parsed removal = parse({"remove", "AAAAAAAAAAAA", "--database", "n.db"});
  ASSERT_TRUE(removal.ok) << removal.error;
  EXPECT_EQ(removal.settings.admin, server::AdminCommand::remove);
  EXPECT_EQ(removal.settings.remove_id, "AAAAAAAAAAAA");
  EXPECT_FALSE(parse({"remove", "--database", "n.db"}).ok);
  EXPECT_EQ(parse({"--database", "n.db"}).settings.admin, server::AdminCommand::none);
}

}  // namespace
