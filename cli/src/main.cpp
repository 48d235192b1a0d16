// The program entry: start-up, the runtime, dispatch to exactly one command,
// and the error report with the exit status.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "clipboard/clipboard.hpp"
#include "output.hpp"
#include "process.hpp"
#include "qr_code_process.hpp"
#include "support/error_chain.hpp"
#include "support/platform.hpp"
#include "support/secret.hpp"
#include "text/text.hpp"
#include "wiping_allocation.hpp"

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

// The size of each runtime thread's stack: the program's own, so that it does
// not depend on the stack size limit (which some C libraries take as the
// default size of a thread's stack) and always has room for the commands and
// the HTTP and TLS libraries below them, and for the wipe of COMMAND_STACK.
constexpr std::size_t WORKER_STACK = std::size_t{8} << 20;

// The runtime: an io_context run by `count` threads with stacks of
// WORKER_STACK bytes (asio's thread pool has no say in its threads' stacks).
// It runs until stop(); join() waits for every thread.
class Runtime {
 public:
  explicit Runtime(std::size_t count) : context_(static_cast<int>(count)) {
    pthread_attr_t attributes;
    int failure = ::pthread_attr_init(&attributes);
    if (failure == 0) {
      failure = ::pthread_attr_setstacksize(&attributes, WORKER_STACK);
    }
    for (std::size_t i = 0; failure == 0 && i < count; ++i) {
      pthread_t thread;
      failure = ::pthread_create(&thread, &attributes, &Runtime::run, &context_);
      if (failure == 0) {
        threads_.push_back(thread);
      }
    }
    (void)::pthread_attr_destroy(&attributes);
    if (failure != 0) {
      die(std::string("Failed building the Runtime: ") + std::strerror(failure));
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    stop();
    join();
  }

  asio::io_context& context() { return context_; }
  void stop() { context_.stop(); }
  void join() {
    for (const pthread_t thread : threads_) {
      (void)::pthread_join(thread, nullptr);
    }
    threads_.clear();
  }

 private:
  static void* run(void* context) {
    try {
      static_cast<asio::io_context*>(context)->run();
    } catch (const std::exception& error) {
      die(std::string("internal error: ") + error.what());
    }
    return nullptr;
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<pthread_t> threads_;
};

// Calls `execute` of the one command that the command line chose.
asio::awaitable<Status> run_command(const Cli& cli) {
  co_return co_await cli.command->execute(cli.server, cli.record);
}

// What the main body ends with: parsing stopped the process (help, version,
// usage error), or a command ran and succeeded or failed.
using BodyOutcome = std::variant<ParseExit, Status>;

// How much of a worker thread's stack a command may have used below the body:
// its own calls and the HTTP and TLS libraries' (which copy request and reply
// bytes through their frames).
constexpr std::size_t COMMAND_STACK = std::size_t{256} << 10;

asio::awaitable<BodyOutcome> main_body(const Cli& cli) {
  Status status = co_await run_command(cli);
  // The command ran on this thread, in calls below this frame: what they left
  // on the stack is wiped before the thread goes back to the pool.
  secret::wipe_stack(COMMAND_STACK);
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

// How much of the main thread's stack the program's calls may have used (the
// command-line parser's are the deepest), wiped below the frame that made them.
constexpr std::size_t MAIN_STACK = std::size_t{64} << 10;

// Everything that main does, in a frame of its own: when it has returned,
// main wipes what its calls left on the stack. Not inlined, so that this
// frame and theirs lie below main's.
[[gnu::noinline]] int run_program(int argc, char** argv) {
  // Before anything else: no core file and no debugger of the same user can
  // read the secrets this process will hold (as far as the system allows, see
  // platform::hide_process_memory), and every heap, the libraries' included,
  // is wiped when freed.
  if (!platform::hide_process_memory()) {
    die("cannot mark the process as not dumpable");
  }
  if (!wiping_allocation::route_library_allocations()) {
    die("cannot route the libraries' memory through the wiping allocator");
  }
  reopen_closed_standard_streams();
  // The program waits for the programs it starts: a SIGCHLD that whoever
  // started it left ignored would have the kernel reap them unseen, and each
  // wait fail. Writes to a closed pipe fail instead of ending the program.
  std::signal(SIGCHLD, SIG_DFL);
  process::ignore_signal(SIGPIPE);
  process::remember_program(argv[0]);
  // The program started by itself to clear the clipboard later, or to draw a
  // QR code: no command line, no runtime.
  if (argc == 2 && argv[1] == clipboard::CLEARER_ARGUMENT) {
    platform::name_process(argv[0]);
    return clipboard::run_clearer();
  }
  if (argc == 2 && argv[1] == qr_code::DRAWER_ARGUMENT) {
    platform::name_process(argv[0]);
    return qr_code::run_drawer();
  }
  const std::size_t workers = worker_count();

  // The command line, read where the kernel put it; then its secret words are
  // overwritten there, so that the process list no longer shows them.
  std::variant<Cli, ParseExit> parsed =
      parse_command_line(std::vector<std::string_view>(argv, argv + argc));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    return report_outcome(std::move(*exit));
  }
  const Cli cli = std::get<Cli>(std::move(parsed));
  conceal_secrets(cli, std::span<char*>(argv, static_cast<std::size_t>(argc)));
  // The parser and the concealing leave pieces of the secret words on the
  // stack (short strings among them): wiped before the command runs.
  secret::wipe_stack(MAIN_STACK);

  std::optional<Runtime> runtime;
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
  asio::co_spawn(runtime->context(), deliver(main_body(cli), finished), asio::detached);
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

}  // namespace

int main(int argc, char** argv) {
  const int status = run_program(argc, argv);
  // Whatever the program's calls on this thread left on the stack (the last
  // of them after the wipe above) goes before the process ends.
  secret::wipe_stack(MAIN_STACK);
  return status;
}
