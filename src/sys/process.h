// The child-process layer: start a program by name or path with its arguments, working
// directory, added environment and the place of each standard stream, then wait for it. A
// child can be started held, made but running nothing of its program until it is let go. No
// time-outs: a child is waited for until it ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/fd.h"
#include "sys/process_id.h"
#include "sys/result.h"

namespace kelvo {

// Where the child's standard input comes from. A kind of its own, so that an input setting
// cannot be given where an output one is meant.
class StdinSpec {
 public:
  // The null device: the child reads end of file at once.
  static StdinSpec null() { return StdinSpec(Kind::Null, {}); }
  // Our own standard input.
  static StdinSpec inherit() { return StdinSpec(Kind::Inherit, {}); }
  // These bytes, then end of file. They are not copied: they must outlive the wait.
  static StdinSpec buffer(std::string_view bytes) { return StdinSpec(Kind::Buffer, bytes); }

  StdinSpec() = default;

 private:
  friend class Process;
  friend struct ChildSetup;
  enum class Kind { Null, Inherit, Buffer };
  StdinSpec(Kind kind, std::string_view bytes) : kind_(kind), bytes_(bytes) {}
  Kind kind_ = Kind::Null;
  std::string_view bytes_;
};

// Where one of the child's output streams goes.
class OutputSpec {
 public:
  // Collected into RunOutput::out or ::err.
  static OutputSpec capture() { return OutputSpec(Kind::Capture, -1); }
  // The null device.
  static OutputSpec discard() { return OutputSpec(Kind::Discard, -1); }
  // Our own stream of the same number.
  static OutputSpec inherit() { return OutputSpec(Kind::Inherit, -1); }
  // Straight to a descriptor of ours (a file, a pipe), as the child writes it. The descriptor
  // stays the caller's and must stay open until the child has started.
  static OutputSpec to_fd(int fd) { return OutputSpec(Kind::ToFd, fd); }

  OutputSpec() = default;

 private:
  friend class Process;
  friend struct ChildSetup;
  enum class Kind { Capture, Discard, Inherit, ToFd };
  OutputSpec(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_ = Kind::Capture;
  int fd_ = -1;
};

struct RunSpec {
  std::vector<std::string> argv;  // argv[0]: a name searched on PATH, or a path
  std::string cwd;                // empty: our current directory
  // Added to our environment; a name already there takes the value given here, and of two
  // entries with one name the later one counts.
  std::vector<std::pair<std::string, std::string>> env;
  StdinSpec in;
  OutputSpec out;
  OutputSpec err;
  // The child leads a process group of its own, so that the group can be signalled as one
  // without reaching us.
  bool own_process_group = false;
  // The child runs as a job-control shell runs a job: it leads a process group of its own
  // (whatever own_process_group says), and when it inherits our standard input and that is the
  // terminal whose foreground group is ours, its group becomes the foreground one while it
  // runs, so that it reads the terminal and a Ctrl-C or Ctrl-Z there reaches it and not us.
  // Ours is the foreground again once it has ended, or could not be started. When its group is
  // stopped, we take the terminal back and stop our own group the same way, so that the shell
  // that runs us sees its job stopped; once continued, we hand the terminal over again if ours
  // is the foreground group then, and continue the child's group. A stop that cannot stop us
  // (the kernel drops SIGTSTP, SIGTTIN and SIGTTOU for a group no shell could continue) leaves
  // a Ctrl-Z without effect; a child stopped for want of the terminal we then wait for stopped
  // (SIGSTOP) rather than continue it into the same stop again and again. Meant for a process
  // that runs one thread meanwhile: another one could take the continue before we see it.
  bool job_control = false;
  // The child is made (its process id, the group it leads, its start readable in /proc) with
  // its streams and working directory set and its program found, but runs nothing of the
  // program until Process::release(). A child never let go ends with exit code 127 without
  // running it, also when we die first: nothing it could start would go unrecorded.
  bool held = false;
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit code, or the number of the signal that ended it
  bool success() const { return exited && code == 0; }
};

struct RunOutput {
  ExitStatus status;
  std::string out;  // captured standard output; empty unless captured
  std::string err;  // captured standard error; empty unless captured
};

// The child could not be started: the program is missing or not executable, the working
// directory is missing, a pipe could not be made, or waiting for the child failed.
struct SpawnError {
  int error_number;  // errno-style: ENOENT, EACCES, ...
  // Why, as an error line names it ("<program>: <cause>"): "not found" only for a program or
  // working directory that is not there, "out of memory", "too many open files", ... (os_cause),
  // "cannot start" for any other errno.
  std::string_view cause() const;
  // There is no such program or working directory: the one failure a caller may take for the
  // program's absence.
  bool missing() const;
};

// One child: started once, then waited for once. While we write its input and read its
// captured output, SIGPIPE must be ignored (the frame ignores it), so that a child that stops
// reading ends only the writing of its input.
class Process {
 public:
  Process() = default;
  // A child still running is waited for; its captured output is drained and dropped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Fails as the program's start would fail: a program missing or not executable, a working
  // directory missing, ... A held child fails here for all of these that can be seen before
  // the program runs.
  Result<void, SpawnError> start(const RunSpec& spec);
  // Lets a held child run its program; fails, with the child reaped, when the program could
  // not be run after all (such as a file in no format the system runs), or for a child not
  // held.
  Result<void, SpawnError> release();
  // The child's process id (also its process group id with own_process_group); -1 when no
  // child is running.
  ProcessId pid() const { return pid_; }
  // Feeds the input buffer, collects captured output until both streams end, then reaps the
  // child.
  Result<RunOutput, SpawnError> wait();
  // Called with each piece of captured standard output as it arrives; returns false to read no
  // more of it.
  using OutputPieceFn = std::function<bool(std::string_view)>;
  // As wait(), but captured standard output goes to `on_out` piece by piece instead of into
  // RunOutput::out, so that output of any length costs no more than one piece. After `on_out`
  // returns false our end of the pipe is closed: a child that writes on gets a broken pipe.
  Result<RunOutput, SpawnError> wait(const OutputPieceFn& on_out);
  // As wait(on_out), with captured standard error handed to `on_err` the same way, so that a
  // caller who only needs to know whether the child wrote there holds none of it.
  Result<RunOutput, SpawnError> wait(const OutputPieceFn& on_out, const OutputPieceFn& on_err);
  // Called by wait() once the child has ended, before it is reaped: until then its process
  // id, and the id of a group it leads, cannot pass to another process.
  void before_reap(std::function<void()> fn) { before_reap_ = std::move(fn); }

 private:
  // Waits until the child has ended, leaving it unreaped; each stop of its group on the way is
  // answered as job_control says.
  void follow_stops();
  // Our group becomes the foreground one again where the child's group holds the terminal.
  void take_terminal_back() const;

  // Reaps a child that ended before running its program, once before_reap has been called.
  void reap_unstarted();
  // Calls the before_reap function, if any, once the child has ended and before it is reaped.
  void run_before_reap();
  // Nothing of the child is held any more: it has been reaped.
  void forget_child();

  ProcessId pid_ = -1;
  // The child runs with job_control; it may hold our terminal when it inherited our input.
  bool job_control_ = false;
  bool may_hold_terminal_ = false;
  // A held child's group becomes the foreground one of our terminal when it is let go.
  bool foreground_ = false;
  // A held child: our end of the pipe it waits on to be let go, and the end of the one on which
  // it says why its program could not be run (end of file once it runs).
  UniqueFd hold_;
  UniqueFd report_;
  std::function<void()> before_reap_;
  std::string_view input_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

// Starts the child and waits for it.
Result<RunOutput, SpawnError> run_process(const RunSpec& spec);

// Called with a child's process id once it is made and before it runs its program, by the
// runners that take one (run_process_passing_signals, Containment::run); false when the child
// may not run on, such as when it cannot be recorded where the next command would look for it.
using StartedFn = std::function<bool(ProcessId)>;

}  // namespace kelvo
