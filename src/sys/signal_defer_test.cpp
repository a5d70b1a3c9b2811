#include "sys/signal_defer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// A signal the process ignores when the guard comes stays ignored: it is neither recorded nor
// raised again at the end, so a command run under nohup is not stopped by a hang-up.
TEST(SignalDefer, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  {
    const SignalDefer guard;
    struct sigaction now = {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_FALSE(SignalDefer::pending());
  }
  struct sigaction after = {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGHUP, &saved, nullptr);
}

volatile sig_atomic_t g_handled = 0;
void count_signal(int) { g_handled = g_handled + 1; }

// While it lives, SIGTERM has a handler of the process's own that counts it in g_handled;
// the earlier handling comes back when it goes.
class CountedSigterm {
 public:
  CountedSigterm() {
    struct sigaction handler = {};
    handler.sa_handler = count_signal;
    sigemptyset(&handler.sa_mask);
    EXPECT_EQ(::sigaction(SIGTERM, &handler, &saved_), 0);
    g_handled = 0;
  }
  ~CountedSigterm() { ::sigaction(SIGTERM, &saved_, nullptr); }
  CountedSigterm(const CountedSigterm&) = delete;
  CountedSigterm& operator=(const CountedSigterm&) = delete;

 private:
  struct sigaction saved_ = {};
};

// A signal with a handler of the process's own is held while the guard lives and handed to
// that handler once the guard goes.
TEST(SignalDefer, AHeldSignalReachesTheEarlierHandlerAfterwards) {
  const CountedSigterm counted;
  {
    const SignalDefer guard;
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(SignalDefer::pending());
    EXPECT_EQ(g_handled, 0);
  }
  EXPECT_EQ(g_handled, 1);
  EXPECT_FALSE(SignalDefer::pending());
}

// A child run to get SIGKILL in place of the signal ends when a signal comes, even though it
// ignores the signal itself; the signal still reaches the earlier handler once the guard goes.
TEST(SignalDefer, PassingOnSigkillEndsAChildThatIgnoresTheSignal) {
  const CountedSigterm counted;
  {
    const SignalDefer guard;
    RunSpec spec;
    spec.argv = {"sh", "-c", "trap '' TERM; kill -TERM $PPID; sleep 300"};
    pid_t seen = 0;
    auto ran = run_process_passing_signals(
        spec,
        [&](pid_t pid) {
          seen = pid;
          return true;
        },
        SIGKILL);
    ASSERT_TRUE(ran.ok());
    EXPECT_FALSE(ran->status.exited);
    EXPECT_EQ(ran->status.code, SIGKILL);
    EXPECT_GT(seen, 0);
    EXPECT_TRUE(SignalDefer::pending());
  }
  EXPECT_EQ(g_handled, 1);
}

// The cleanups that are still registered when the guard ends on a held signal run first,
// newest first, before the signal reaches its handler; one gone by then does not run, and
// none runs when no signal came.
TEST(SignalDefer, LiveCleanupsRunBeforeTheHeldSignal) {
  const CountedSigterm counted;
  std::vector<std::string> ran;
  auto note = [&](const std::string& name) {
    return [&ran, name] { ran.push_back(name + (g_handled == 0 ? " before" : " after")); };
  };
  {
    const ExitCleanup quiet(note("quiet"));
    const SignalDefer guard;
  }
  EXPECT_EQ(ran, std::vector<std::string>{});
  {
    // Declared before the guard, so alive when it ends: an owner that outlives the guard.
    const ExitCleanup first(note("first"));
    const ExitCleanup second(note("second"));
    {
      const SignalDefer guard;
      // Declared after the guard, so gone before it ends.
      const ExitCleanup gone(note("gone"));
      ASSERT_EQ(::raise(SIGTERM), 0);
      EXPECT_EQ(g_handled, 0);
    }
    EXPECT_EQ(g_handled, 1);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"second before", "first before"}));
}

}  // namespace
}  // namespace kelvo
