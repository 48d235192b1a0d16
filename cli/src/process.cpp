/*
 * Starts child programs through posix_spawn, waits for them and feeds them input, with deadlines
 * on the steady clock. Both start and start_self resolve a file with find_program and then hand
 * over to spawn, which sets up streams, signals and descriptors. They share two unlocked
 * variables, own_name and ignored_here, so remember_program and ignore_signal have to run before
 * the start that should see their effect. System failures come back as an ErrorChain holding the
 * system's text.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "support/platform.hpp"

extern char** environ;

namespace process {

namespace {

// argv[0] of this process, for start_self.
const char* own_name = "quillvault";

// The signals that this process ignores for its own sake (ignore_signal),
// given their default action back in the programs it starts.
sigset_t ignored_here = [] {
  sigset_t none;
  ::sigemptyset(&none);
  return none;
}();

// stat follows symbolic links, so a link to a program counts. The regular-file test keeps out
// directories, whose execute bit only means that they can be entered.
bool is_executable_file(const std::string& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(file.c_str(), X_OK) == 0;
}

// The directories that a name without "/" is looked up in.
std::string search_path() {
  // A PATH that is set but empty is returned as it is; find_program then looks in "." alone.
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    return path;
  }
  // Asked without a buffer, confstr returns the size needed, its terminating null included; 0
  // means that there is no value. The null is cut off again below.
  const std::size_t length = ::confstr(_CS_PATH, nullptr, 0);
  std::string fallback(length, '\0');
  if (length == 0 || ::confstr(_CS_PATH, fallback.data(), length) == 0) {
    return "/bin:/usr/bin";
  }
  fallback.resize(length - 1);
  return fallback;
}

// Starts `file` as a program named `arguments[0]`, with the signals of
// `blocked` blocked.
Result<pid_t> spawn(const std::string& file, const std::vector<std::string>& arguments,
                    const Streams& streams, const sigset_t& blocked) {
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to open /dev/null");
  }
  const Descriptor null_closer(null_device);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    // The pointers lead into the strings of `arguments`, which must stay unchanged until
    // posix_spawn has returned.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int failure = ::posix_spawn_file_actions_init(&actions); failure != 0) {
    return ErrorChain(os_error_text(failure));
  }
  const std::array<int, 3> sources = {streams.input, streams.output, streams.error};
  int failure = 0;
  for (int target = 0; target < 3 && failure == 0; ++target) {
    const int source = sources[static_cast<std::size_t>(target)];
    failure = ::posix_spawn_file_actions_adddup2(
        &actions, source == NULL_DEVICE ? null_device : source, target);
  }
  // File actions run in the order they were added: the closing comes after the three dup2 actions,
  // which still need their sources.
  if (failure == 0 && !platform::close_other_descriptors_on_spawn(actions)) {
    failure = ENOMEM;
  }
  // The program starts with only `blocked` blocked and with the default
  // action for the signals that this process ignores for its own sake (an
  // ignored signal stays ignored across exec).
  posix_spawnattr_t attributes;
  const bool attributes_made = failure == 0 && ::posix_spawnattr_init(&attributes) == 0;
  // Keeps an earlier failure and turns a failed init into ENOMEM. attributes_made stays separate
  // because only initialised attributes may be destroyed below.
  failure = attributes_made ? 0 : (failure != 0 ? failure : ENOMEM);
  if (failure == 0) {
    failure = ::posix_spawnattr_setsigmask(&attributes, &blocked);
    if (failure == 0) {
      failure = ::posix_spawnattr_setsigdefault(&attributes, &ignored_here);
    }
    if (failure == 0) {
      // The mask and the default set take effect only with these flags; without them posix_spawn
      // ignores both.
      failure = ::posix_spawnattr_setflags(
          &attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
  }
  pid_t program = -1;
  if (failure == 0) {
    // posix_spawn returns its error number instead of setting errno, and takes `file` as a path
    // without searching PATH.
    failure = ::posix_spawn(&program, file.c_str(), &actions, &attributes, argv.data(), environ);
  }
  if (attributes_made) {
    (void)::posix_spawnattr_destroy(&attributes);
  }
  (void)::posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) {
    return ErrorChain(os_error_text(failure)).context("Failed to start " + arguments.front());
  }
  return program;
}

}  // namespace

// The descriptor held so far is closed first, and `other` is left with -1, so that one object
// closes each number. Without the self check, a self-move would close the descriptor and lose it.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Setting -1 makes a second call, or the destructor after it, do nothing; otherwise it could close
// a number that has since been reused.
void Descriptor::close() noexcept {
  if (fd_ >= 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

// pipe2 sets close-on-exec as it creates the ends, leaving no gap in which another thread's spawn
// could inherit them.
Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to create a pipe");
  }
  return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) {
    return std::nullopt;
  }
  // A name with a "/" is returned unchecked, so a missing file shows only when the spawn fails.
  if (name.find('/') != std::string_view::npos) {
    return std::string(name);
  }
  const std::string path = search_path();
  std::string_view directories = path;
  while (true) {
    const std::size_t end = directories.find(':');
    // With PATH "/opt/bin::/usr/bin", the name "tool" is tried as "/opt/bin/tool", "./tool" and
    // "/usr/bin/tool".
    std::string directory(directories.substr(0, end));
    if (directory.empty()) {
      directory = ".";
    }
    std::string file = directory + "/" + std::string(name);
    if (is_executable_file(file)) {
      return file;
    }
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    directories.remove_prefix(end + 1);
  }
}

void ignore_signal(int signal) {
  struct sigaction ignored {};
  struct sigaction before {};
  ignored.sa_handler = SIG_IGN;
  ::sigemptyset(&ignored.sa_mask);
  // A second call for the same signal finds it ignored and adds nothing, but the first call's
  // entry remains.
  if (::sigaction(signal, &ignored, &before) == 0 && before.sa_handler != SIG_IGN) {
    ::sigaddset(&ignored_here, signal);
  }
}

// `arguments` must not be empty, since its first element is read unconditionally.
Result<pid_t> start(const std::vector<std::string>& arguments, const Streams& streams) {
  const std::optional<std::string> file = find_program(arguments.front());
  if (!file) {
    return ErrorChain(os_error_text(ENOENT)).context("Failed to start " + arguments.front());
  }
  sigset_t none;
  ::sigemptyset(&none);
  return spawn(*file, arguments, streams, none);
}

// Only the pointer is kept, so the text must outlive every later start_self. A null or empty name
// leaves the default.
void remember_program(const char* started_as) {
  if (started_as != nullptr && *started_as != '\0') {
    own_name = started_as;
  }
}

Result<pid_t> start_self(const std::vector<std::string>& arguments, const Streams& streams,
                         std::span<const int> blocked_signals) {
  std::vector<std::string> with_name{own_name};
  with_name.insert(with_name.end(), arguments.begin(), arguments.end());
  const std::optional<std::string> file = find_program(platform::own_program(own_name));
  if (!file) {
    return ErrorChain(os_error_text(ENOENT)).context("Failed to start " + with_name.front());
  }
  sigset_t blocked;
  ::sigemptyset(&blocked);
  for (const int signal : blocked_signals) {
    ::sigaddset(&blocked, signal);
  }
  return spawn(*file, with_name, streams, blocked);
}

Result<int> wait_for(pid_t program) {
  int status = 0;
  // A signal handler may interrupt the wait, which is then simply repeated. Success reaps the
  // program, so its ID must not be waited for again.
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) {
      return ErrorChain(os_error_text(errno));
    }
  }
  if (WIFSIGNALED(status)) {
    return ErrorChain("ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return WEXITSTATUS(status);
}

Result<std::optional<int>> wait_for(pid_t program, Deadline deadline) {
  // Looked at again and again, a little longer apart each time: a program
  // that ends at once is seen at once, one that takes long costs few looks.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    const pid_t ended = ::waitpid(program, &status, WNOHANG);
    if (ended < 0 && errno == EINTR) {
      continue;
    }
    if (ended < 0) {
      return ErrorChain(os_error_text(errno));
    }
    if (ended == program) {
      if (WIFSIGNALED(status)) {
        return ErrorChain("ended by signal " + std::to_string(WTERMSIG(status)));
      }
      return std::optional<int>(WEXITSTATUS(status));
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after waitpid, so a program that has already ended gives its status even past the
    // deadline. Until it is reaped its ID cannot be reused, so the kill reaches the right process.
    if (now >= deadline) {
      (void)::kill(program, SIGKILL);
      (void)wait_for(program);
      return std::optional<int>();
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, each cut short at the deadline.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

int milliseconds_until(Deadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Rounded up, so 0.4 ms left gives 1 and poll does not spin on 0. The cap of 60 seconds means
  // that a poll timeout alone does not prove the deadline has passed.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

Status write_before(int fd, std::string_view data, Deadline deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return ErrorChain(os_error_text(errno));
  }
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    // A full pipe or an interruption leads on to the poll; other errors end the writing. A reader
    // that is gone shows up here as EPIPE only while SIGPIPE is ignored.
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return ErrorChain(os_error_text(errno));
    }
    pollfd writable{fd, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, milliseconds_until(deadline));
    if (ready < 0 && errno != EINTR) {
      return ErrorChain(os_error_text(errno));
    }
    if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
      return ErrorChain("the program did not read it in time");
    }
  }
  return {};
}

}  // namespace process
