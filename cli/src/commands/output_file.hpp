// The file that `view --output` saves a note in. It is opened before the note
// is fetched, so that a path that cannot be written costs no view of the
// note, but it is truncated and written only once the note was opened.
//
// Unless it was written whole, a file created here is removed: when the
// object ends, and also when a signal ends the process first (Ctrl-C during
// the fetch or at the password prompt). A file that existed keeps its
// content, or is left empty when writing the note failed or was cut short by
// such a signal half-way: never with part of the note.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "support/error_chain.hpp"

namespace commands {

class OutputFile {
 public:
  // Opens `path` for writing, creating it (mode 0600: it will hold a
  // decrypted secret) when it does not exist. A failure is "Failed to create
  // output file: " and the path over the system's text.
  static Result<OutputFile> open(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // Truncates the file, writes every byte of the note and closes it.
  Status write(std::string_view note_text);

 private:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}

  Status truncate();
  bool remove_if_created();

  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  struct stat status_ {};
};

}  // namespace commands
