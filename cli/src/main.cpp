// The program entry: start-up, the runtime, dispatch to exactly one command,
// and the error report with the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "commands/contact.hpp"
#include "commands/create.hpp"
#include "commands/delete.hpp"
#include "commands/report.hpp"
#include "commands/view.hpp"
#include "error_chain.hpp"
#include "output.hpp"
#include "secret.hpp"
#include "text/text.hpp"

namespace {

// Exit status of a fatal internal failure (internal software error).
constexpr int FATAL_STATUS = 70;

constexpr const char* WORKER_THREADS_VARIABLE = "QUILLVAULT_WORKER_THREADS";

[[noreturn]] void die(const std::string& diagnostic) {
  const std::string line = "quillvault: fatal: " + diagnostic + "\n";
  (void)output::write_all(STDERR_FILENO, line);
  std::_Exit(FATAL_STATUS);
}

// A standard stream that is closed at start is reopened on the null device,
// so that nothing the program opens later takes its number.
void reopen_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      die("cannot reopen standard stream " + std::to_string(fd) + " on /dev/null");
    }
  }
}

// One worker per logical CPU, at least one; the environment may override it
// with a positive integer.
std::size_t worker_count() {
  const char* setting = std::getenv(WORKER_THREADS_VARIABLE);
  if (setting == nullptr) {
    return std::max(1U, std::thread::hardware_concurrency());
  }
  const std::string value = setting;
  // At most nine digits, so that the count is far from any overflow.
  const std::optional<std::uint64_t> count =
      value.size() <= 9 ? text::read_digits(value) : std::nullopt;
  if (!count || *count == 0) {
    die(std::string(WORKER_THREADS_VARIABLE) + " must be a positive integer, got '" + value + "'");
  }
  return static_cast<std::size_t>(*count);
}

// Calls `execute` of the one command that the command line chose.
asio::awaitable<Status> run_command(const Cli& cli) {
  if (const auto* create = std::get_if<Create>(&cli.subcommand)) {
    co_return co_await commands::create::execute(cli.server, *create);
  }
  if (const auto* view = std::get_if<View>(&cli.subcommand)) {
    co_return co_await commands::view::execute(cli.server, *view);
  }
  if (const auto* report = std::get_if<Report>(&cli.subcommand)) {
    co_return co_await commands::report::execute(cli.server, *report);
  }
  if (const auto* del = std::get_if<Delete>(&cli.subcommand)) {
    co_return co_await commands::delete_::execute(cli.server, *del);
  }
  co_return co_await commands::contact::execute(cli.server, std::get<Contact>(cli.subcommand));
}

// The texts of the command line that may hold a note's text, a password or
// a token (note URLs carry them in their fragments).
void wipe_secrets(Cli& cli) {
  auto wipe = [](std::optional<std::string>& value) {
    if (value) {
      secret::wipe(*value);
    }
  };
  if (auto* create = std::get_if<Create>(&cli.subcommand)) {
    wipe(create->content);
    wipe(create->password);
  } else if (auto* view = std::get_if<View>(&cli.subcommand)) {
    secret::wipe(view->id);
    wipe(view->password);
  } else if (auto* report = std::get_if<Report>(&cli.subcommand)) {
    for (std::string& note_id : report->note_ids) {
      secret::wipe(note_id);
    }
    wipe(report->password);
  } else if (auto* del = std::get_if<Delete>(&cli.subcommand)) {
    secret::wipe(del->id);
    wipe(del->token);
  }
}

// What the main body ends with: parsing stopped the process (help, version,
// usage error), or a command ran and succeeded or failed.
using BodyOutcome = std::variant<ParseExit, Status>;

asio::awaitable<BodyOutcome> main_body(std::vector<std::string> args) {
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    co_return std::move(*exit);
  }
  Cli cli = std::get<Cli>(std::move(parsed));
  Status status = co_await run_command(cli);
  wipe_secrets(cli);
  co_return status;
}

// Runs the body and fulfils `finished` with its outcome or its exception.
asio::awaitable<void> deliver(asio::awaitable<BodyOutcome> body,
                              std::promise<BodyOutcome>& finished) {
  try {
    finished.set_value(co_await std::move(body));
  } catch (...) {
    finished.set_exception(std::current_exception());
  }
}

int report_outcome(BodyOutcome outcome) {
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    if (!output::write_all(STDOUT_FILENO, exit->out)) {
      die("failed writing to stdout");
    }
    (void)output::write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }
  Status& status = std::get<Status>(outcome);
  if (status) {
    return 0;
  }
  if (status.error().is_fatal()) {
    die(status.error().message());
  }
  // Error texts may come from the service: on a terminal their control
  // characters are escaped. A failure to write the report itself is ignored.
  std::string report = render_error_report(status.error());
  if (output::is_terminal(STDERR_FILENO)) {
    report = text::escape_controls(report);
  }
  (void)output::write_all(STDERR_FILENO, report);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  const std::size_t workers = worker_count();

  std::optional<asio::thread_pool> runtime;
  try {
    runtime.emplace(workers);
  } catch (const std::exception& error) {
    die(std::string("Failed building the Runtime: ") + error.what());
  }

  // The body's outcome comes back through a plain promise, fulfilled on the
  // worker thread where the body ends. (asio::use_future would hand it over
  // through asio's system executor, whose thread pool starts several threads
  // for that alone.)
  std::promise<BodyOutcome> finished;
  std::future<BodyOutcome> delivered = finished.get_future();
  asio::co_spawn(*runtime, deliver(main_body(std::move(args)), finished), asio::detached);
  std::optional<BodyOutcome> outcome;
  try {
    outcome = delivered.get();
  } catch (const std::exception& error) {
    die(std::string("internal error: ") + error.what());
  }

  // Nothing of the body may still run when the outcome is reported.
  runtime->stop();
  runtime->join();
  runtime.reset();

  return report_outcome(std::move(*outcome));
}
