// Other programs, the program itself among them, started with the standard
// streams that the caller chooses, and waited for.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error_chain.hpp"
#include "support/secret.hpp"

namespace process {

// A file descriptor, closed when the object ends.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec, so that only a program given an
// end as a standard stream holds it.
struct Pipe {
  Descriptor read;
  Descriptor write;
};
Result<Pipe> make_pipe();

// The descriptors that a started program gets as its standard input, output
// and error; NULL_DEVICE stands for the null device.
inline constexpr int NULL_DEVICE = -1;
struct Streams {
  int input = NULL_DEVICE;
  int output = NULL_DEVICE;
  int error = NULL_DEVICE;
};

// The file that starts the program `name`: `name` itself when it holds a "/";
// otherwise the first executable file of that name in PATH's directories (an
// empty one is the working directory), or, when PATH is unset, in the
// system's default path (confstr _CS_PATH), which the C library's exec
// functions search then. None when there is no such file. It is the one
// lookup for both whether a program is there and which file starts it.
std::optional<std::string> find_program(std::string_view name);

// Ignores `signal` in this process. The programs that it starts get the
// signal's default action back, unless the signal was ignored already when
// this process started (as nohup leaves SIGHUP): what the program ignores for
// its own sake is not passed on.
void ignore_signal(int signal);

// Starts `arguments` (the program, found by find_program, and its arguments) with `streams` and no
// other descriptor of this process (see platform::close_other_descriptors_on_spawn), in this
// process's environment. The program's process ID, or why it could not start.
Result<pid_t> start(const std::vector<std::string>& arguments, const Streams& streams);

// The program itself, started again with `arguments` after its own name,
// with `blocked_signals` blocked from its first instruction: one that arrives
// before the new process has set up its own handling stays pending instead of
// ending it. `remember_program` takes the name it was started by (argv[0]),
// first thing in main.
void remember_program(const char* started_as);
Result<pid_t> start_self(const std::vector<std::string>& arguments, const Streams& streams,
                         std::span<const int> blocked_signals = {});

// Waits for a started program to end: its exit status, or a failure when a
// signal ended it.
Result<int> wait_for(pid_t program);

// The same with a time limit: a program still running at `deadline` is
// killed (SIGKILL) and waited for, and the result is then none.
using Deadline = std::chrono::steady_clock::time_point;
Result<std::optional<int>> wait_for(pid_t program, Deadline deadline);

// Writes all of `data` to `fd`, a pipe to a started program, before
// `deadline`: a program that stops reading cannot hold the writer past it.
// The descriptor is made non-blocking.
Status write_before(int fd, std::string_view data, Deadline deadline);

// How many milliseconds are left until `deadline`, for poll(): 0 once it has
// passed.
int milliseconds_until(Deadline deadline);

// Appends what a started program writes (or what the program that started
// this one wrote) on `fd` to `into`, up to its end or until `into` holds
// `limit` bytes, or, given a `deadline`, until that has passed. The pieces
// pass through a stack buffer that is zeroed afterwards, so `into` may be a
// secret::Text.
template <typename Text>
void read_up_to(int fd, Text& into, std::size_t limit,
                std::optional<Deadline> deadline = std::nullopt) {
  char piece[4096];
  while (into.size() < limit) {
    if (deadline) {
      pollfd readable{fd, POLLIN, 0};
      const int ready = ::poll(&readable, 1, milliseconds_until(*deadline));
      if ((ready < 0 && errno == EINTR) ||
          (ready == 0 && std::chrono::steady_clock::now() < *deadline)) {
        continue;
      }
      if (ready <= 0) {
        break;
      }
    }
    const ssize_t count = ::read(fd, piece, std::min(sizeof piece, limit - into.size()));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    into += std::string_view(piece, static_cast<std::size_t>(count));
  }
  secret::wipe_bytes(piece, sizeof piece);
}

}  // namespace process
