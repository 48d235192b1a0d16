/*
 * Starts child programs with posix_spawn, manages ownership of descriptors and collects exit
 * statuses. start and start_self only choose the file, the argument list and whether PATH is
 * searched; spawn does the rest. The process ID they return goes to wait_for, once, which reaps
 * the child. remember_program sets the shared own_name, so it has to run before start_self, which
 * otherwise uses the built-in name.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "support/platform.hpp"

extern char** environ;

namespace process {

namespace {

// argv[0] of this process, for start_self.
const char* own_name = "quillvault";

// Starts `file` (looked up on PATH when `search_path`) as a program named
// `arguments[0]`.
Result<pid_t> spawn(const char* file, bool search_path, const std::vector<std::string>& arguments,
                    const Streams& streams) {
  // Close-on-exec keeps this descriptor out of the child; the copies that dup2 makes lack the flag
  // and so survive exec as standard streams.
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to open /dev/null");
  }
  const Descriptor null_closer(null_device);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    // The pointers lead into `arguments`, which therefore has to stay unchanged until the spawn
    // call returns.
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
  if (failure == 0 && !platform::close_other_descriptors_on_spawn(actions)) {
    failure = ENOMEM;
  }
  // The program starts with no signal blocked and with the default action
  // for SIGPIPE, which this process ignores (an ignored signal stays ignored
  // across exec).
  posix_spawnattr_t attributes;
  const bool attributes_made = failure == 0 && ::posix_spawnattr_init(&attributes) == 0;
  // A failed attribute setup after good file actions becomes ENOMEM; an earlier failure keeps its
  // own code. attributes_made also tells the cleanup whether there are attributes to destroy.
  failure = attributes_made ? 0 : (failure != 0 ? failure : ENOMEM);
  if (failure == 0) {
    sigset_t none;
    sigset_t pipe_signal;
    ::sigemptyset(&none);
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    failure = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (failure == 0) {
      failure = ::posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    }
    if (failure == 0) {
      // Without these flags the mask and the default action set above would be ignored.
      failure = ::posix_spawnattr_setflags(
          &attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
  }
  pid_t program = -1;
  if (failure == 0) {
    failure = search_path
                  ? ::posix_spawnp(&program, file, &actions, &attributes, argv.data(), environ)
                  : ::posix_spawn(&program, file, &actions, &attributes, argv.data(), environ);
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

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the new one is taken over; the -1 left in `other` keeps
    // its destructor from closing the same number again.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Descriptor::close() noexcept {
  if (fd_ >= 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to create a pipe");
  }
  return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

Result<pid_t> start(const std::vector<std::string>& arguments, const Streams& streams) {
  const std::string& file = arguments.front();
  return spawn(file.c_str(), file.find('/') == std::string::npos, arguments, streams);
}

void remember_program(const char* started_as) {
  if (started_as != nullptr && *started_as != '\0') {
    // Only the pointer is kept, so the string must outlive later calls, as argv[0] does.
    own_name = started_as;
  }
}

Result<pid_t> start_self(const std::vector<std::string>& arguments, const Streams& streams) {
  std::vector<std::string> with_name{own_name};
  with_name.insert(with_name.end(), arguments.begin(), arguments.end());
  // `file` is what gets executed, while own_name is the child's argv[0].
  const char* file = platform::own_program(own_name);
  const std::string_view name(file);
  return spawn(file, name.find('/') == std::string_view::npos, with_name, streams);
}

Result<int> wait_for(pid_t program) {
  int status = 0;
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) {
      return ErrorChain(os_error_text(errno));
    }
  }
  // A child ended by signal 9 gives the error "ended by signal 9"; one that exits with 1 gives the
  // value 1, not an error, so callers must check the value too.
  if (WIFSIGNALED(status)) {
    return ErrorChain("ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return WEXITSTATUS(status);
}

}  // namespace process
