// Holding off the signals that end a command while it owns something that must not outlive
// it, such as a scratch checkout: the process then ends the way the signal would have ended
// it, but only after the owner has removed what it made.
#pragma once

#include <functional>

#include "sys/process.h"
#include "sys/process_id.h"

namespace kelvo {

// While alive, SIGINT, SIGTERM and SIGHUP are recorded instead of ending the process, and
// passed on to the child being run through run_process_passing_signals. When it goes (declare
// it before the owners it protects, so that it goes after them) the earlier handling comes back
// and a recorded signal is raised again. Guards do not nest.
class SignalDefer {
 public:
  SignalDefer();
  ~SignalDefer();
  SignalDefer(const SignalDefer&) = delete;
  SignalDefer& operator=(const SignalDefer&) = delete;

  // Whether one of the signals has arrived: the caller starts nothing new.
  static bool pending();

 private:
  // Whether this guard took the signals over (the handling before it is kept in
  // signal_defer.cpp: guards do not nest, so there is one at a time).
  bool installed_ = false;
};

// Work that a recorded signal's exit does first, for as long as the registration lives: the
// removal of what a command owns outside the store, even when its owner outlives the guard.
// At the guard's end, when a signal was recorded, the live registrations run, newest first, in
// the command's own context (not in a signal handler), before the signal ends the process.
class ExitCleanup {
 public:
  explicit ExitCleanup(std::function<void()> run);
  ~ExitCleanup();
  ExitCleanup(const ExitCleanup&) = delete;
  ExitCleanup& operator=(const ExitCleanup&) = delete;

 private:
  friend class SignalDefer;
  std::function<void()> run_;
};

// run_process; while a SignalDefer lives, the child leads a process group of its own (so it
// must not read the terminal, unless it runs with job_control) and a signal the guard records
// is passed on to that group: the
// signal itself, or `pass_on` when that is not 0 (SIGKILL for children that must end with the
// command whatever they do about signals). `started`, when given, is called with the child's
// process id once it is made, held (RunSpec::held) so that it runs nothing of its program before
// `started` has returned true; when it refuses, the child and the group it leads are killed
// with SIGKILL at once, and the child's end is what comes back.
Result<RunOutput, SpawnError> run_process_passing_signals(const RunSpec& spec,
                                                          const StartedFn& started = {},
                                                          int pass_on = 0);

}  // namespace kelvo
