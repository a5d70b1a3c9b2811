#include "cli/cli_error.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(CliError, CoreErrorKeepsItsMessage) {
  auto r = core_error_to_cli(CoreError{CoreErrorKind::NotFound, "issue.md", ""});
  EXPECT_EQ(r.error.kind, CliErrorKind::Error);
  EXPECT_EQ(r.error.message, "issue.md: not found");
  EXPECT_EQ(cli_error_display(r.error), "error: issue.md: not found");
  CliResult res = std::move(r);
  EXPECT_EQ(exit_code_of(res), 1);
  EXPECT_EQ(exit_code_of(CliResult(usage_error("x"))), 2);
  EXPECT_EQ(exit_code_of(CliResult()), 0);
}

// A load that threw names the command and its cause, as an error of exit code 1.
TEST(CliError, LoadBreakNamesItsCause) {
  auto memory = load_break_error("issue list", LoadBreak::OutOfMemory);
  EXPECT_EQ(memory.error.kind, CliErrorKind::Error);
  EXPECT_EQ(cli_error_display(memory.error), "error: issue list: out of memory");
  auto other = load_break_error("wiki list", LoadBreak::Other);
  EXPECT_EQ(other.error.kind, CliErrorKind::Error);
  EXPECT_EQ(cli_error_display(other.error), "error: wiki list: worker error");
}

}  // namespace
}  // namespace kelvo
