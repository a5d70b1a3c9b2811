#include "sys/signal_defer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sys/proc_identity.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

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

class RecordedStart : public test_support::StoreFixture {
 protected:
  // A program that leaves "ran" in the file `ran_` as the first thing it does.
  RunSpec leaves_a_trace() const {
    RunSpec spec;
    spec.argv = {"sh", "-c", "printf ran > \"$0\"", ran_.string()};
    return spec;
  }
  // Whether the process is gone: not there, or ended and waiting only to be reaped.
  static bool gone(pid_t pid) {
    const auto stat = read_proc_stat(pid);
    return !stat || stat->state == 'Z';
  }
  fs::path ran_;
  void SetUp() override {
    StoreFixture::SetUp();
    ran_ = dir_ / "ran";
  }
};

// While the child is being recorded it exists, with its own group under a guard, but has run
// nothing of its program; once recorded it runs to its end.
TEST_F(RecordedStart, TheProgramRunsOnlyOnceRecorded) {
  for (const bool guarded : {true, false}) {
    fs::remove(ran_);
    std::optional<SignalDefer> guard;
    if (guarded) guard.emplace();
    pid_t seen = 0;
    bool ran_while_recorded = true;
    std::optional<ProcStat> while_recorded;
    auto r = run_process_passing_signals(leaves_a_trace(), [&](pid_t pid) {
      seen = pid;
      while_recorded = read_proc_stat(pid);
      // Long enough for any program let go to have left its trace.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ran_while_recorded = fs::exists(ran_);
      return true;
    });
    ASSERT_TRUE(r) << guarded;
    EXPECT_FALSE(ran_while_recorded) << guarded;
    ASSERT_TRUE(while_recorded) << guarded;
    EXPECT_EQ(while_recorded->pgrp, guarded ? seen : ::getpgrp()) << guarded;
    EXPECT_TRUE(r->status.exited) << guarded;
    EXPECT_EQ(r->status.code, 0) << guarded;
    EXPECT_EQ(slurp(ran_), "ran") << guarded;
  }
}

// A child whose recording is refused never runs its program: it is killed and reaped.
TEST_F(RecordedStart, ARefusedChildRunsNothing) {
  const SignalDefer guard;
  pid_t seen = 0;
  auto r = run_process_passing_signals(leaves_a_trace(), [&](pid_t pid) {
    seen = pid;
    return false;
  });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->status.exited);
  EXPECT_EQ(r->status.code, SIGKILL);
  EXPECT_FALSE(fs::exists(ran_));
  int st = 0;
  EXPECT_EQ(::waitpid(seen, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A command that dies while it records the child leaves nothing running: the child, never let
// go, ends without running its program.
TEST_F(RecordedStart, AChildOfACommandThatDiedWhileRecordingRunsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t command = ::fork();
  ASSERT_GE(command, 0);
  if (command == 0) {
    ::close(fds[0]);
    const SignalDefer guard;
    ignore_failure(
        run_process_passing_signals(leaves_a_trace(),
                                    [&](pid_t pid) {
                                      if (::write(fds[1], &pid, sizeof pid) != sizeof pid) {
                                        ::_exit(2);
                                      }
                                      ::_exit(0);
                                      return true;
                                    }),
        "the command dies before it could look");
    ::_exit(1);
  }
  ::close(fds[1]);
  pid_t child = 0;
  const ssize_t got = ::read(fds[0], &child, sizeof child);
  ::close(fds[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(command, &st, 0), command);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  // Not a measure of speed: the child's end is waited for, and a bound keeps a child that never
  // ends from hanging the test.
  for (int i = 0; i < 1000 && !gone(child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone(child));
  // Whatever a gone child did is done.
  EXPECT_FALSE(fs::exists(ran_));
}

}  // namespace
}  // namespace kelvo
