// Keeping whatever a command's scripts start inside the command's life: while a Containment
// lives this process adopts the orphans of its scripts (it is their child subreaper), each
// script leads a process group of its own, and when the scripts are done every descendant
// still there is killed and reaped, also one that left its group with setsid or lost its
// parent.
#pragma once

#include <functional>

#include "sys/process.h"
#include "sys/process_id.h"
#include "sys/result.h"

namespace kelvo {

class Containment {
 public:
  Containment();
  // Kills and reaps what is left, then gives up the adoption of orphans if it was not held
  // before.
  ~Containment();
  Containment(const Containment&) = delete;
  Containment& operator=(const Containment&) = delete;

  // Runs one script: in a process group of its own (so it must not read the terminal), whose
  // members are killed when a SignalDefer records a signal, and `started` called with its
  // process id once it runs (one it refuses is killed at once with its group). Its descendants
  // are left to sweep(); an output captured through a pipe that one of them holds keeps the
  // wait going until it ends, so scripts' outputs go to files or the null device.
  using StartedFn = kelvo::StartedFn;
  Result<RunOutput, SpawnError> run(const RunSpec& spec, const StartedFn& started = {});

  // Kills every descendant of this process with SIGKILL and reaps it, until none is left.
  // This process must have no child of its own running at the time.
  void sweep();

 private:
  bool was_subreaper_ = false;
};

}  // namespace kelvo
