// The deferred ending signals and their passing on to a running child.
#include "sys/signal_defer.h"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "sys/result.h"

namespace kelvo {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_active = 0;
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_pass_on = 0;
// The handling of kSignals before the installed guard, given back when it goes.
struct sigaction g_old[3];

std::mutex g_cleanups_lock;
std::vector<ExitCleanup*>& cleanups() {
  static std::vector<ExitCleanup*> list;
  return list;
}

int passed_on(int sig) { return g_pass_on != 0 ? static_cast<int>(g_pass_on) : sig; }

void on_signal(int sig) {
  const int saved_errno = errno;
  if (g_signal == 0) g_signal = sig;
  // The child leads its group and is not reaped while it is recorded here, so the group's id
  // cannot have passed to anybody else.
  const pid_t group = static_cast<pid_t>(g_child);
  if (group > 1) ignore_failure(::kill(-group, passed_on(sig)), "a group gone has nothing to stop");
  errno = saved_errno;
}

}  // namespace

SignalDefer::SignalDefer() {
  if (g_active) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Waits and reads go on after the handler: the signal is acted on at the guard's end.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 3; ++i) {
    ignore_failure(::sigaction(kSignals[i], nullptr, &g_old[i]),
                   "it fails only for a signal that does not exist");
    // A signal the process ignores (nohup's SIGHUP) stays ignored: it would not have ended the
    // command, so it must not stop it either.
    if (g_old[i].sa_handler == SIG_IGN && (g_old[i].sa_flags & SA_SIGINFO) == 0) continue;
    ignore_failure(::sigaction(kSignals[i], &sa, nullptr),
                   "it fails only for a signal that does not exist");
  }
  g_signal = 0;
  g_active = 1;
  installed_ = true;
}

ExitCleanup::ExitCleanup(std::function<void()> run) : run_(std::move(run)) {
  const std::lock_guard<std::mutex> hold(g_cleanups_lock);
  cleanups().push_back(this);
}

ExitCleanup::~ExitCleanup() {
  const std::lock_guard<std::mutex> hold(g_cleanups_lock);
  auto& list = cleanups();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

SignalDefer::~SignalDefer() {
  if (!installed_) return;
  if (g_signal != 0) {
    // While the signals are still held: a second one does not cut the cleanup short.
    std::vector<ExitCleanup*> live;
    {
      const std::lock_guard<std::mutex> hold(g_cleanups_lock);
      live = cleanups();
    }
    for (auto it = live.rbegin(); it != live.rend(); ++it) (*it)->run_();
  }
  for (size_t i = 0; i < 3; ++i) {
    ignore_failure(::sigaction(kSignals[i], &g_old[i], nullptr),
                   "it fails only for a signal that does not exist");
  }
  g_active = 0;
  const int sig = g_signal;
  g_signal = 0;
  if (sig != 0) ignore_failure(::raise(sig), "it fails only for a signal that does not exist");
}

bool SignalDefer::pending() { return g_signal != 0; }

Result<RunOutput, SpawnError> run_process_passing_signals(const RunSpec& spec,
                                                          const StartedFn& started, int pass_on) {
  // A group of its own, so that whatever the child starts gets the signal too; only children
  // that do not read the terminal, or that take it as a shell's job does, run this way.
  RunSpec grouped = spec;
  if (g_active) grouped.own_process_group = true;
  // A child to be recorded runs nothing until it is: were we killed before, nothing would lead
  // the next command to what it started.
  grouped.held = static_cast<bool>(started);
  Process child;
  if (auto ran = child.start(grouped); !ran) return forward_error(std::move(ran));
  if (g_active) {
    g_pass_on = pass_on;
    g_child = child.pid();
    // A signal that came before the child was known is passed on now.
    if (g_signal != 0) {
      ignore_failure(::kill(-child.pid(), passed_on(g_signal)), "a group gone has nothing to stop");
    }
    // Forgotten before the child is reaped, after which its id may name another group.
    child.before_reap([] { g_child = 0; });
  }
  if (started && !started(child.pid())) {
    // Refused: it ends before it can do anything of its own, with whatever it started in its
    // group. Until it is reaped below its id, and that of the group it leads, are its own.
    if (grouped.own_process_group) {
      ignore_failure(::kill(-child.pid(), SIGKILL), "a group gone has nothing to stop");
    }
    ignore_failure(::kill(child.pid(), SIGKILL), "a child that has ended needs no signal");
  } else if (started) {
    if (auto go = child.release(); !go) {
      g_child = 0;
      g_pass_on = 0;
      return forward_error(std::move(go));
    }
  }
  auto result = child.wait();
  g_child = 0;
  g_pass_on = 0;
  return result;
}

}  // namespace kelvo
