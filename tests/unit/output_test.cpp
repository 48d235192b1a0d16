#include "output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Standard error that cannot be written (a full device) is a fatal failure,
// as for the warnings and notes that the commands print there.
TEST(Output, StandardErrorThatFailsIsFatal) {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(full, STDERR_FILENO);
  const Status result = output::write_stderr("warning\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(full);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_fatal());
}

}  // namespace
