#include "commands/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <utility>

#include "output.hpp"

namespace commands {

namespace {

// A new file is readable by its owner alone: it holds a decrypted secret. An
// existing file keeps its mode, as truncating it does.
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// --- undoing the file when a signal ends the process ------------------------

// The signals whose default action ends the process and that a person or a
// session sends to end a command (Ctrl-C, Ctrl-\, a closed terminal, kill).
constexpr int ENDING_SIGNALS[] = {SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

// What the handler undoes, in storage that it reads without a lock or an
// allocation. The fields are written before `armed` is set, and read only by
// the handler that clears it. A path that open() accepted is shorter than
// PATH_MAX; the portable build may accept longer ones, which are then not
// undone.
struct Undo {
  std::atomic<bool> armed{false};
  char path[PATH_MAX] = {};
  // A file created here: removed if the path still names it.
  bool created = false;
  dev_t device = 0;
  ino_t inode = 0;
  // An existing regular file being written: cut back to empty.
  int fd = -1;
};
static_assert(std::atomic<bool>::is_always_lock_free);
Undo undo;

// Only calls that are safe in a signal handler: lstat, unlink, ftruncate,
// sigaction and raise. The signal then takes its default action: raised while
// it is blocked in this handler, it ends the process once the handler
// returns.
void undo_and_end(int signal_number) {
  const int saved = errno;
  if (undo.armed.exchange(false)) {
    struct stat now {};
    if (undo.created) {
      if (::lstat(undo.path, &now) == 0 && now.st_dev == undo.device && now.st_ino == undo.inode) {
        (void)::unlink(undo.path);
      }
    } else if (undo.fd >= 0) {
      (void)!::ftruncate(undo.fd, 0);
    }
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)::sigaction(signal_number, &default_action, nullptr);
  (void)::raise(signal_number);
  errno = saved;
}

// Puts undo_and_end in place of the default action of the ending signals,
// once per process. It stays: with nothing armed it does what the default
// action does. A signal that the process ignores or handles otherwise is left
// alone.
void install_undo_handler() {
  static const bool installed = [] {
    struct sigaction caught {};
    caught.sa_handler = undo_and_end;
    sigemptyset(&caught.sa_mask);
    for (const int signal_number : ENDING_SIGNALS) {
      struct sigaction previous {};
      if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
        (void)::sigaction(signal_number, &caught, nullptr);
      }
    }
    return true;
  }();
  (void)installed;
}

// Arms the handler for `path`: to remove it (`created`) or to cut `fd` back.
void arm_undo(const std::string& path, bool created, const struct stat& status, int fd) {
  if (path.size() >= sizeof undo.path) {
    return;
  }
  install_undo_handler();
  std::memcpy(undo.path, path.c_str(), path.size() + 1);
  undo.created = created;
  undo.device = status.st_dev;
  undo.inode = status.st_ino;
  undo.fd = fd;
  undo.armed.store(true);
}

void disarm_undo() {
  undo.armed.store(false);
}

}  // namespace

Result<OutputFile> OutputFile::open(const std::string& path) {
  OutputFile file(path);
  file.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, OUTPUT_FILE_MODE);
  file.created_ = file.fd_ >= 0;
  if (file.fd_ < 0 && errno == EEXIST) {
    file.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, OUTPUT_FILE_MODE);
  }
  if (file.fd_ < 0 || ::fstat(file.fd_, &file.status_) != 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to create output file: " + path);
  }
  if (file.created_) {
    arm_undo(path, true, file.status_, -1);
  }
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      created_(other.created_),
      status_(other.status_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    remove_if_created();
    disarm_undo();
  }
}

Status OutputFile::write(std::string_view note_text) {
  // An existing file holds part of the note while it is written: a signal
  // that ends the process meanwhile leaves it empty.
  if (!created_ && S_ISREG(status_.st_mode)) {
    arm_undo(path_, false, status_, fd_);
  }
  Status written = truncate();
  if (written) {
    written = output::write_all(fd_, note_text);
  }
  if (!written) {
    (void)truncate();
    // The handler cuts an existing file through its descriptor, which must
    // not be closed while it is armed; a created file it removes by its path.
    if (!created_) {
      disarm_undo();
    }
    ::close(std::exchange(fd_, -1));
    remove_if_created();
    disarm_undo();
    return std::move(written).error().context("Failed to write to output file");
  }
  // Written whole: from here on the file is the saved note.
  disarm_undo();
  // A failed close can mean lost data on some file systems: report it
  // rather than a successful save.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    const int error = errno;
    if (!remove_if_created() && S_ISREG(status_.st_mode)) {
      (void)!::truncate(path_.c_str(), 0);
    }
    return ErrorChain(os_error_text(error)).context("Failed to write to output file");
  }
  return {};
}

// Only a regular file has a length to cut (a terminal or a pipe has none).
Status OutputFile::truncate() {
  if (S_ISREG(status_.st_mode) && ::ftruncate(fd_, 0) != 0) {
    return ErrorChain(os_error_text(errno));
  }
  return {};
}

// Removes the file if this object created it and the path still names it.
bool OutputFile::remove_if_created() {
  struct stat now {};
  if (!created_ || ::lstat(path_.c_str(), &now) != 0 || now.st_dev != status_.st_dev ||
      now.st_ino != status_.st_ino) {
    return false;
  }
  return ::unlink(path_.c_str()) == 0;
}

}  // namespace commands
