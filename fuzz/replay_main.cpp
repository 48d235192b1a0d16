// Replays inputs through a harness without libFuzzer: every file named on the
// command line, and every file inside a directory named there (recursively,
// in sorted order), is read and passed to LLVMFuzzerTestOneInput once. A
// directory that does not exist holds no inputs (a harness without
// regressions has none). A violated property aborts the process; an input
// that cannot be read, or a run without any input, fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "check.hpp"

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  // Announced before the run, so that an abort names the input at fault.
  std::fprintf(stderr, "replaying %s\n", path.c_str());
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path root(argv[i]);
    std::error_code error;
    if (!fs::exists(root, error)) {
      std::fprintf(stderr, "no inputs in %s\n", root.c_str());
      continue;
    }
    if (!fs::is_directory(root, error)) {
      if (!replay(root)) {
        return 1;
      }
      ++replayed;
      continue;
    }
    std::vector<fs::path> inputs;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root, error)) {
      if (entry.is_regular_file()) {
        inputs.push_back(entry.path());
      }
    }
    if (error) {
      std::fprintf(stderr, "cannot list %s: %s\n", root.c_str(), error.message().c_str());
      return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& input : inputs) {
      if (!replay(input)) {
        return 1;
      }
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
