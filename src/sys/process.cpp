// posix_spawnp behind the Process class, and fork for a held child, which posix_spawnp cannot
// hold; every setup call's failure stops the start.
#include "sys/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "sys/os_error.h"
#include "sys/result.h"

extern char** environ;

namespace kelvo {

static_assert(std::is_same_v<ProcessId, pid_t>);

namespace {

Err<SpawnError> spawn_err(int e) { return Err<SpawnError>{SpawnError{e}}; }

// The spawn settings, released on every way out of start().
struct Actions {
  posix_spawn_file_actions_t fa;
  int rc = ::posix_spawn_file_actions_init(&fa);
  ~Actions() {
    if (rc == 0) {
      ignore_failure(::posix_spawn_file_actions_destroy(&fa),
                     "it fails only for settings never made");
    }
  }
};
struct Attributes {
  posix_spawnattr_t attr;
  int rc = ::posix_spawnattr_init(&attr);
  ~Attributes() {
    if (rc == 0) {
      ignore_failure(::posix_spawnattr_destroy(&attr), "it fails only for settings never made");
    }
  }
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return 0;
}

// Our environment with the spec's entries added; a name given again takes the later value.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  auto overridden = [&](std::string_view entry, size_t from) {
    for (size_t i = from; i < added.size(); ++i) {
      const std::string& name = added[i].first;
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e, 0)) env.emplace_back(*e);
  }
  for (size_t i = 0; i < added.size(); ++i) {
    std::string entry = added[i].first + "=" + added[i].second;
    if (!overridden(entry, i + 1)) env.push_back(std::move(entry));
  }
  return env;
}

// The argument vector of `words`, ended by a null pointer, as the spawn takes it; it points into
// `words`, which must outlive it.
std::vector<char*> null_ended(const std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (const auto& w : words) pointers.push_back(const_cast<char*>(w.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Whether our standard input is the terminal whose foreground group is ours.
bool ours_is_the_foreground() {
  if (::isatty(STDIN_FILENO) != 1) return false;
  const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground > 0 && foreground == ::getpgrp();
}

// Makes `group` the foreground group of the terminal on our standard input. A process outside
// the foreground that does so is sent SIGTTOU, which would stop it: the signal is held off while
// it asks, and then the change is allowed.
void set_foreground(pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ignore_failure(::pthread_sigmask(SIG_BLOCK, &ttou, &old), "it fails only for a bad argument");
  ignore_failure(::tcsetpgrp(STDIN_FILENO, group),
                 "a terminal hung up or taken by another session is nobody's to hand over");
  ignore_failure(::pthread_sigmask(SIG_SETMASK, &old, nullptr), "it fails only for a bad argument");
}

// Stops our process group with `sig`, as the terminal stops a job, until it is continued: the
// shell that runs us sees its job stopped only once every process of it is. False when the stop
// did not take. SIGCONT is held off meanwhile: a continue is then left pending, which tells one
// that came from one that the kernel dropped the stop.
bool stop_until_continued(int sig) {
  sigset_t cont, old;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  ignore_failure(::pthread_sigmask(SIG_BLOCK, &cont, &old), "it fails only for a bad argument");
  ignore_failure(::kill(0, sig), "our own group is there, and ours to signal");
  const struct timespec now = {0, 0};
  const bool continued = ::sigtimedwait(&cont, nullptr, &now) == SIGCONT;
  ignore_failure(::pthread_sigmask(SIG_SETMASK, &old, nullptr), "it fails only for a bad argument");
  return continued;
}

// Stops our group as the child's group was stopped, by `sig`, until it is continued.
void stop_like_the_child(int sig) {
  if (stop_until_continued(sig)) return;
  // Our group is orphaned. A Ctrl-Z is then without effect, as it is for any process of such a
  // group; a child that wants a terminal it cannot have waits, and we with it.
  if (sig == SIGTTIN || sig == SIGTTOU) {
    ignore_failure(stop_until_continued(SIGSTOP), "nothing drops SIGSTOP");
  }
}

// Where a held child's standard stream comes from: left as ours, the null device, or a
// descriptor of ours copied onto it.
constexpr int kLeaveStream = -1;
constexpr int kNullDevice = -2;

// All that a held child does between the fork and its program, made before the fork: the
// child has a copy of our memory and calls nothing that allocates or takes a lock, since
// another thread of ours may have held one at the fork.
struct HeldPlan {
  bool own_group = false;
  bool foreground = false;
  int in_from = kLeaveStream, out_from = kLeaveStream, err_from = kLeaveStream;
  const char* cwd = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The paths tried in turn for the program, as posix_spawnp tries them: the program itself
  // when its name holds a slash, else the name below each directory of our PATH (an empty one
  // is the working directory). A name that cannot be searched for at all fails with
  // `search_error` instead.
  std::vector<std::string> paths;
  std::vector<const char*> path_list;
  int search_error = 0;
  // The child's ends of the two pipes, and ours, which it closes.
  int hold_read = -1, hold_write = -1, report_read = -1, report_write = -1;
};

// The program's paths, in the order posix_spawnp tries them.
void plan_search(const std::string& program, HeldPlan& plan) {
  if (program.empty()) {
    plan.search_error = ENOENT;
    return;
  }
  if (program.find('/') != std::string::npos) {
    plan.paths.push_back(program);
  } else if (program.size() > NAME_MAX) {
    plan.search_error = ENAMETOOLONG;
    return;
  } else {
    const char* set = ::getenv("PATH");
    const std::string_view path = set != nullptr ? set : "/bin:/usr/bin";
    size_t from = 0;
    for (;;) {
      const size_t end = std::min(path.find(':', from), path.size());
      const std::string_view dir = path.substr(from, end - from);
      plan.paths.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
      if (end == path.size()) break;
      from = end + 1;
    }
  }
  for (const auto& p : plan.paths) plan.path_list.push_back(p.c_str());
}

// Failures of a path that leave the search going on to the next one; any other ends it.
bool search_goes_on(int e) {
  return e == EACCES || e == ENOENT || e == ESTALE || e == ENOTDIR || e == ENODEV || e == ETIMEDOUT;
}

// Why running the file at `path` would fail, as far as can be told without running it: 0 when
// it is a file we may run.
int cannot_run(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path, X_OK) != 0) return errno;
  return 0;
}

// In the held child: tells the parent `e` (0: ready to be let go).
void report(const HeldPlan& plan, int e) {
  const char* bytes = reinterpret_cast<const char*>(&e);
  size_t left = sizeof e;
  while (left > 0) {
    const ssize_t w = ::write(plan.report_write, bytes, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    bytes += w;
    left -= static_cast<size_t>(w);
  }
}

[[noreturn]] void fail_held(const HeldPlan& plan, int e) {
  report(plan, e);
  ::_exit(127);
}

// In the held child: `from` onto the standard stream `target`, as posix_spawn's file actions
// place it.
int place_stream(int from, int target, int open_flags) {
  if (from == kLeaveStream) return 0;
  if (from == kNullDevice) {
    // Straight to the kernel, as posix_spawn opens it: a library put in front of open could
    // take a lock that another thread of ours held at the fork.
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", open_flags));
    if (fd < 0) return errno;
    if (fd == target) return 0;
    if (::dup2(fd, target) != target) return errno;
    if (::close(fd) != 0) return errno;
    return 0;
  }
  // Our own descriptor kept where it is: only its closing at the program's start is undone.
  if (from == target) {
    const int flags = ::fcntl(from, F_GETFD);
    if (flags < 0 || ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
    return 0;
  }
  if (::dup2(from, target) != target) return errno;
  return 0;
}

// The held child, from the fork on: every signal is blocked (by the parent, around the fork)
// until the program runs.
[[noreturn]] void run_held(const HeldPlan& plan) {
  ignore_failure(::close(plan.hold_write), "a copy of the parent's end, which it keeps");
  ignore_failure(::close(plan.report_read), "a copy of the parent's end, which it keeps");
  // Our handlers are the parent's: none of them may run here, and the program starts with the
  // default for what we catch and for SIGPIPE, which we ignore.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now;
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    const bool caught = (now.sa_flags & SA_SIGINFO) != 0 ||
                        (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (!caught && sig != SIGPIPE) continue;
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ignore_failure(::sigaction(sig, &dfl, nullptr), "a signal that cannot be caught is not");
  }
  if (plan.own_group && ::setpgid(0, 0) != 0) fail_held(plan, errno);
  if (int e = place_stream(plan.in_from, STDIN_FILENO, O_RDONLY)) fail_held(plan, e);
  if (int e = place_stream(plan.out_from, STDOUT_FILENO, O_WRONLY)) fail_held(plan, e);
  if (int e = place_stream(plan.err_from, STDERR_FILENO, O_WRONLY)) fail_held(plan, e);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_held(plan, errno);
  if (plan.search_error != 0) fail_held(plan, plan.search_error);
  // The first path that could be run; the failures before it say why none could, if none can.
  const size_t count = plan.paths.size();
  size_t first = 0;
  bool denied = false;
  int last = ENOENT;
  for (; first < count; ++first) {
    const int e = cannot_run(plan.path_list[first]);
    if (e == 0) break;
    if (!search_goes_on(e)) fail_held(plan, e);
    denied = denied || e == EACCES;
    last = e;
  }
  if (first == count) fail_held(plan, denied ? EACCES : last);
  report(plan, 0);

  char go = 0;
  ssize_t n;
  while ((n = ::read(plan.hold_read, &go, 1)) < 0 && errno == EINTR) {
  }
  // The parent died, or will not let us go.
  if (n != 1 || go != 'g') ::_exit(127);
  ignore_failure(::close(plan.hold_read), "only read once");
  // With SIGTTOU blocked, as it is here, a process outside the foreground may take it.
  if (plan.foreground && ::tcsetpgrp(STDIN_FILENO, ::getpid()) != 0) fail_held(plan, errno);
  sigset_t none;
  sigemptyset(&none);
  ignore_failure(::sigprocmask(SIG_SETMASK, &none, nullptr), "it fails only for a bad argument");
  for (size_t i = first; i < count; ++i) {
    ::execve(plan.path_list[i], plan.argv, plan.envp);
    const int e = errno;
    if (!search_goes_on(e)) fail_held(plan, e);
    denied = denied || e == EACCES;
    last = e;
  }
  fail_held(plan, denied ? EACCES : last);
}

// Reads the held child's word on its start: 0 when it is ready or its program runs, its
// errno when it failed, ECHILD when it died without a word before it was ready.
int read_report(int fd, bool ready_expected) {
  int e = 0;
  char* bytes = reinterpret_cast<char*>(&e);
  size_t got = 0;
  while (got < sizeof e) {
    const ssize_t n = ::read(fd, bytes + got, sizeof e - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof e) return e;
  return ready_expected ? ECHILD : 0;
}

void reap(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// What the child starts with, made before the spawn and released on every way out of start():
// the pipes of its captured streams, its file actions (the standard streams, the working
// directory) and its attributes (signals, process group). Each step gives 0, or the failing
// call's errno.
struct ChildSetup {
  Pipe in, out, err;
  // Copies of output descriptors given as 0, 1 or 2, and the descriptors the outputs go to.
  UniqueFd out_copy, err_copy;
  int out_fd = -1, err_fd = -1;
  Actions actions;
  Attributes attributes;

  // `foreground`: the child makes its group the foreground one of our terminal before it runs
  // the program, so that it cannot read the terminal before it may.
  int prepare(const RunSpec& spec, bool foreground) {
    if (int e = make_pipes(spec)) return e;
    if (int e = place_output(spec.out, out_copy, out_fd)) return e;
    if (int e = place_output(spec.err, err_copy, err_fd)) return e;
    // A held child places its streams itself (held_plan).
    if (spec.held) return 0;
    if (foreground) {
      if (actions.rc != 0) return actions.rc;
      if (int e = ::posix_spawn_file_actions_addtcsetpgrp_np(&actions.fa, STDIN_FILENO)) return e;
    }
    if (int e = wire_streams(spec)) return e;
    return set_attributes(spec.own_process_group || spec.job_control);
  }

  int make_pipes(const RunSpec& spec) {
    if (spec.in.kind_ == StdinSpec::Kind::Buffer) {
      if (int e = make_pipe(in)) return e;
    }
    if (spec.out.kind_ == OutputSpec::Kind::Capture) {
      if (int e = make_pipe(out)) return e;
    }
    if (spec.err.kind_ == OutputSpec::Kind::Capture) {
      if (int e = make_pipe(err)) return e;
    }
    return 0;
  }

  // A descriptor given as 0, 1 or 2 could be replaced by an earlier redirection in the child
  // before it is duplicated: a copy above them keeps the meant one.
  static int place_output(const OutputSpec& s, UniqueFd& copy, int& fd) {
    fd = s.fd_;
    if (s.kind_ != OutputSpec::Kind::ToFd || s.fd_ > 2) return 0;
    copy.reset(::fcntl(s.fd_, F_DUPFD_CLOEXEC, 3));
    if (!copy) return errno;
    fd = copy.get();
    return 0;
  }

  int wire_streams(const RunSpec& spec) {
    if (actions.rc != 0) return actions.rc;
    posix_spawn_file_actions_t* fa = &actions.fa;
    switch (spec.in.kind_) {
      case StdinSpec::Kind::Null:
        if (int e = ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0)) return e;
        break;
      case StdinSpec::Kind::Inherit:
        break;
      case StdinSpec::Kind::Buffer:
        if (int e = ::posix_spawn_file_actions_adddup2(fa, in.read.get(), 0)) return e;
        break;
    }
    if (int e = wire_output(spec.out, 1, out.write.get(), out_fd)) return e;
    if (int e = wire_output(spec.err, 2, err.write.get(), err_fd)) return e;
    if (!spec.cwd.empty()) return ::posix_spawn_file_actions_addchdir_np(fa, spec.cwd.c_str());
    return 0;
  }

  int wire_output(const OutputSpec& s, int target, int pipe_end, int fd) {
    posix_spawn_file_actions_t* fa = &actions.fa;
    switch (s.kind_) {
      case OutputSpec::Kind::Capture:
        return ::posix_spawn_file_actions_adddup2(fa, pipe_end, target);
      case OutputSpec::Kind::Discard:
        return ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
      case OutputSpec::Kind::Inherit:
        return 0;
      case OutputSpec::Kind::ToFd:
        return ::posix_spawn_file_actions_adddup2(fa, fd, target);
    }
    return EINVAL;
  }

  // The same streams and working directory for a held child, which sets them itself.
  void held_plan(const RunSpec& spec, HeldPlan& plan) const {
    switch (spec.in.kind_) {
      case StdinSpec::Kind::Null:
        plan.in_from = kNullDevice;
        break;
      case StdinSpec::Kind::Inherit:
        plan.in_from = kLeaveStream;
        break;
      case StdinSpec::Kind::Buffer:
        plan.in_from = in.read.get();
        break;
    }
    plan.out_from = held_output(spec.out, out.write.get(), out_fd);
    plan.err_from = held_output(spec.err, err.write.get(), err_fd);
    plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  }

  static int held_output(const OutputSpec& s, int pipe_end, int fd) {
    switch (s.kind_) {
      case OutputSpec::Kind::Capture:
        return pipe_end;
      case OutputSpec::Kind::Discard:
        return kNullDevice;
      case OutputSpec::Kind::Inherit:
        return kLeaveStream;
      case OutputSpec::Kind::ToFd:
        return fd;
    }
    return kLeaveStream;
  }

  // We ignore SIGPIPE; the child gets the default back, and no signal blocked by one of our
  // threads stays blocked in it.
  int set_attributes(bool own_process_group) {
    if (attributes.rc != 0) return attributes.rc;
    posix_spawnattr_t* attr = &attributes.attr;
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (int e = ::posix_spawnattr_setsigdefault(attr, &defaults)) return e;
    if (int e = ::posix_spawnattr_setsigmask(attr, &mask)) return e;
    if (own_process_group) {
      if (int e = ::posix_spawnattr_setpgroup(attr, 0)) return e;
    }
    return ::posix_spawnattr_setflags(attr, flags);
  }
};

std::string_view SpawnError::cause() const {
  const std::string_view cause = os_cause(error_number);
  return cause.empty() ? std::string_view("cannot start") : cause;
}

bool SpawnError::missing() const { return error_number == ENOENT || error_number == ENOTDIR; }

Process::~Process() {
  if (pid_ <= 0) return;
  // The input buffer may be gone already: the child gets end of file instead.
  in_.reset();
  ignore_failure(wait(), "nobody is left to ask how the child ended; it is reaped either way");
}

Result<void, SpawnError> Process::start(const RunSpec& spec) {
  if (pid_ > 0 || spec.argv.empty()) return spawn_err(EINVAL);
  const bool inherits_input = spec.in.kind_ == StdinSpec::Kind::Inherit;
  const bool foreground = spec.job_control && inherits_input && ours_is_the_foreground();
  ChildSetup setup;
  if (int e = setup.prepare(spec, foreground)) return spawn_err(e);

  std::vector<std::string> env = child_environment(spec.env);
  std::vector<char*> envp = null_ended(env);
  std::vector<char*> argv = null_ended(spec.argv);
  pid_t pid;
  if (spec.held) {
    HeldPlan plan;
    plan.own_group = spec.own_process_group || spec.job_control;
    plan.foreground = foreground;
    plan.argv = argv.data();
    plan.envp = envp.data();
    setup.held_plan(spec, plan);
    plan_search(spec.argv[0], plan);
    Pipe hold, told;
    if (int e = make_pipe(hold)) return spawn_err(e);
    if (int e = make_pipe(told)) return spawn_err(e);
    plan.hold_read = hold.read.get();
    plan.hold_write = hold.write.get();
    plan.report_read = told.read.get();
    plan.report_write = told.write.get();
    // No signal reaches a handler of ours in the child: they stay blocked there until its
    // program runs.
    sigset_t all, old;
    sigfillset(&all);
    ignore_failure(::pthread_sigmask(SIG_SETMASK, &all, &old), "it fails only for a bad argument");
    pid = ::fork();
    if (pid == 0) run_held(plan);
    const int fork_errno = errno;
    ignore_failure(::pthread_sigmask(SIG_SETMASK, &old, nullptr),
                   "it fails only for a bad argument");
    if (pid < 0) return spawn_err(fork_errno);
    hold.read.reset();
    told.write.reset();
    if (int e = read_report(told.read.get(), true)) {
      reap(pid);
      return spawn_err(e);
    }
    hold_ = std::move(hold.write);
    report_ = std::move(told.read);
    foreground_ = foreground;
  } else if (int e = ::posix_spawnp(&pid, argv[0], &setup.actions.fa, &setup.attributes.attr,
                                    argv.data(), envp.data())) {
    // A child that failed only at running the program had taken the terminal already.
    if (foreground) set_foreground(::getpgrp());
    return spawn_err(e);
  } else if (spec.job_control) {
    // As a job-control shell does, the group and the terminal are set on both sides, so that
    // neither the child's program nor we go on before they are.
    ignore_failure(::setpgid(pid, pid),
                   "the child set its group itself before it ran the program, after which the "
                   "change is refused");
    if (foreground) set_foreground(pid);
  }
  pid_ = pid;
  job_control_ = spec.job_control;
  may_hold_terminal_ = spec.job_control && inherits_input;
  input_ = spec.in.bytes_;
  in_ = std::move(setup.in.write);
  // Writes never wait: a child that stops reading must not stop us reading its output.
  if (in_) {
    ignore_failure(::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK),
                   "the pipe was made here, and its flags can be set whenever it is open");
  }
  out_ = std::move(setup.out.read);
  err_ = std::move(setup.err.read);
  return {};
}

Result<void, SpawnError> Process::release() {
  if (pid_ <= 0 || !hold_) return spawn_err(EINVAL);
  const char go = 'g';
  ignore_failure(::write(hold_.get(), &go, 1),
                 "a child that cannot read it has ended, which the wait tells");
  hold_.reset();
  // As a job-control shell does, the terminal is handed over on both sides, so that we do not
  // go on before it is.
  if (foreground_) set_foreground(pid_);
  const int e = read_report(report_.get(), false);
  report_.reset();
  if (e == 0) return {};
  if (foreground_) set_foreground(::getpgrp());
  reap_unstarted();
  return spawn_err(e);
}

void Process::run_before_reap() {
  if (!before_reap_) return;
  // Once the child has ended, and before it is reaped: until then its id is its own.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  before_reap_();
  before_reap_ = nullptr;
}

void Process::reap_unstarted() {
  run_before_reap();
  reap(pid_);
  forget_child();
}

void Process::forget_child() {
  pid_ = -1;
  job_control_ = false;
  may_hold_terminal_ = false;
  foreground_ = false;
  input_ = {};
  in_.reset();
  out_.reset();
  err_.reset();
}

Result<RunOutput, SpawnError> Process::wait() { return wait(nullptr); }

Result<RunOutput, SpawnError> Process::wait(const OutputPieceFn& on_out) {
  return wait(on_out, nullptr);
}

Result<RunOutput, SpawnError> Process::wait(const OutputPieceFn& on_out,
                                            const OutputPieceFn& on_err) {
  if (pid_ <= 0) return spawn_err(ECHILD);
  // A held child never let go ends without running its program.
  hold_.reset();
  report_.reset();
  RunOutput result;
  size_t written = 0;
  if (in_ && input_.empty()) in_.reset();
  while (in_ || out_ || err_) {
    struct pollfd fds[3];
    int nf = 0;
    if (in_) fds[nf++] = {in_.get(), POLLOUT, 0};
    if (out_) fds[nf++] = {out_.get(), POLLIN, 0};
    if (err_) fds[nf++] = {err_.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(nf), -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be exchanged; closing our ends lets the child run to its end.
      in_.reset();
      out_.reset();
      err_.reset();
      break;
    }
    for (int k = 0; k < nf; ++k) {
      if (fds[k].revents == 0) continue;
      if (in_ && fds[k].fd == in_.get()) {
        ssize_t w = ::write(in_.get(), input_.data() + written, input_.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that closed its input (EPIPE) or any other failure ends the writing only.
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input_.size()) {
          in_.reset();
        }
        continue;
      }
      UniqueFd& fd = out_ && fds[k].fd == out_.get() ? out_ : err_;
      std::string& sink = &fd == &out_ ? result.out : result.err;
      char buf[65536];
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        const OutputPieceFn& on_piece = &fd == &out_ ? on_out : on_err;
        if (on_piece) {
          if (!on_piece(std::string_view(buf, static_cast<size_t>(n)))) fd.reset();
        } else {
          sink.append(buf, static_cast<size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  if (job_control_) follow_stops();
  run_before_reap();
  // While the child is unreaped, its group's id cannot pass to another group.
  if (may_hold_terminal_) take_terminal_back();
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  int wait_errno = errno;
  forget_child();
  if (r < 0) return spawn_err(wait_errno);
  if (WIFEXITED(st)) {
    result.status = ExitStatus{true, WEXITSTATUS(st)};
  } else {
    result.status = ExitStatus{false, WTERMSIG(st)};
  }
  return result;
}

void Process::follow_stops() {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_code != CLD_STOPPED) return;
    siginfo_t taken;
    ignore_failure(::waitid(P_PID, static_cast<id_t>(pid_), &taken, WSTOPPED | WNOHANG),
                   "the stop was seen already; a child continued meanwhile has none to take");
    if (may_hold_terminal_) take_terminal_back();
    stop_like_the_child(info.si_status);
    if (may_hold_terminal_ && ours_is_the_foreground()) set_foreground(pid_);
    ignore_failure(::kill(-pid_, SIGCONT), "the child is not reaped, so its group is there");
  }
}

void Process::take_terminal_back() const {
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == pid_) {
    set_foreground(::getpgrp());
  }
}

Result<RunOutput, SpawnError> run_process(const RunSpec& spec) {
  Process p;
  auto started = p.start(spec);
  if (!started) return forward_error(std::move(started));
  return p.wait();
}

}  // namespace kelvo
