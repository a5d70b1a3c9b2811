// The harness's own waits and readings, where the end-to-end tests that use them would not show
// a fault: a wait that never ends, a signal seen as taken while it still waits.
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Harness, WaitForFileSeesWhatAChildMakes) {
  TempDir dir;
  // A dangling link counts: something stands at the path.
  Process child;
  RunSpec spec;
  spec.argv = {"sh", "-c", "ln -s nowhere link.tmp && mv link.tmp link"};
  spec.cwd = dir.path().string();
  ASSERT_TRUE(child.start(spec).ok());
  EXPECT_TRUE(wait_for_file(dir.path() / "link"));
  ASSERT_TRUE(child.wait().ok());

  const ::testing::AssertionResult never =
      wait_for_file(dir.path() / "never", std::chrono::milliseconds(30));
  EXPECT_FALSE(never);
  EXPECT_STREQ(never.message(),
               ((dir.path() / "never").string() + " did not appear within 30 ms").c_str());
}

TEST(Harness, SignalPendingUntilTheProcessTakesIt) {
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A process that holds SIGUSR1 blocked until the test lets it end.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::close(hold[1]);
    ssize_t written = ::write(ready[1], "r", 1);
    char c;
    ssize_t got = ::read(hold[0], &c, 1);
    ::_exit(written == 1 && got == 0 ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(signal_pending(pid, SIGUSR1));
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(signal_pending(pid, SIGUSR1));
  EXPECT_FALSE(signal_pending(pid, SIGUSR2));
  // Once it has ended it takes nothing more.
  ::close(hold[1]);
  EXPECT_TRUE(eventually([&] { return !signal_pending(pid, SIGUSR1); }));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(signal_pending(pid, SIGUSR1));
}

TEST(Harness, LinesOf) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace kelvo::e2e
