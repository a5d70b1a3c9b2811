#include "sys/signal_defer.h"

#include <gtest/gtest.h>
#include <signal.h>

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

// A signal with a handler of the process's own is held while the guard lives and handed to
// that handler once the guard goes.
volatile sig_atomic_t g_handled = 0;
void count_signal(int) { g_handled = g_handled + 1; }

TEST(SignalDefer, AHeldSignalReachesTheEarlierHandlerAfterwards) {
  struct sigaction handler = {}, saved = {};
  handler.sa_handler = count_signal;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &saved), 0);
  g_handled = 0;
  {
    const SignalDefer guard;
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(SignalDefer::pending());
    EXPECT_EQ(g_handled, 0);
  }
  EXPECT_EQ(g_handled, 1);
  EXPECT_FALSE(SignalDefer::pending());
  ::sigaction(SIGTERM, &saved, nullptr);
}

}  // namespace
}  // namespace kelvo
