/*
 * Checks how an error with its causes is built up and printed. A table of ErrorChain values goes
 * through render_error_report and is compared with the exact text, down to indents and line feeds.
 * Two further tests look at the order in which context() stacks messages and at the text made from
 * an errno number.
 */
#include "support/error_chain.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct ReportCase {
  const char* name;
  ErrorChain error;
  std::string expected;
};

TEST(ErrorReport, RendersMessageAndCauses) {
  // Eleven causes are the fewest that reach a two-digit number, 10.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) {
    eleven.push_back("c" + std::to_string(i));
  }
  // A single cause stands unnumbered after four spaces. Two or more are numbered from 0,
  // right-aligned to five columns: 9 follows four spaces, 10 follows three. Further lines of a
  // numbered cause start under its text.
  const std::vector<ReportCase> cases = {
      {"bare message", ErrorChain("Content cannot be empty"), "Error: Content cannot be empty\n"},
      {"message with line break kept unindented", ErrorChain("first\nsecond"),
       "Error: first\nsecond\n"},
      {"one cause", ErrorChain("Failed to send request to server", {"T"}),
       "Error: Failed to send request to server\n\nCaused by:\n    T\n"},
      {"two causes", ErrorChain("M", {"A", "B"}), "Error: M\n\nCaused by:\n    0: A\n    1: B\n"},
      {"three causes", ErrorChain("M", {"A", "B", "C"}),
       "Error: M\n\nCaused by:\n    0: A\n    1: B\n    2: C\n"},
      {"eleven causes", ErrorChain("M", eleven),
       "Error: M\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n"
       "    5: c5\n    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
      {"one cause with line breaks and an empty line", ErrorChain("M", {"a\n\nb"}),
       "Error: M\n\nCaused by:\n    a\n    \n    b\n"},
      {"several causes with line breaks", ErrorChain("M", {"a\nb", "c\n"}),
       "Error: M\n\nCaused by:\n    0: a\n       b\n    1: c\n       \n"},
      {"empty message and cause", ErrorChain("", {""}), "Error: \n\nCaused by:\n    \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_error_report(c.error), c.expected) << c.name;
  }
}

TEST(ErrorChain, ContextPutsOldMessageFirstAmongCauses) {
  ErrorChain chain = ErrorChain("inner", {"innermost"}).context("middle").context("outer");
  EXPECT_EQ(chain.message(), "outer");
  EXPECT_EQ(chain.causes(), (std::vector<std::string>{"middle", "inner", "innermost"}));
  EXPECT_FALSE(chain.is_fatal());
}

TEST(ErrorChain, OsErrorTextNamesTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

}  // namespace
