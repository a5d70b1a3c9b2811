// posix_spawnp behind the Process class; every setup call's failure stops the start.
#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  if (int e = ::posix_spawnp(&pid, argv[0], &setup.actions.fa, &setup.attributes.attr, argv.data(),
                             envp.data())) {
    // A child that failed only at running the program had taken the terminal already.
    if (foreground) set_foreground(::getpgrp());
    return spawn_err(e);
  }
  if (spec.job_control) {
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

Result<RunOutput, SpawnError> Process::wait() { return wait(nullptr); }

Result<RunOutput, SpawnError> Process::wait(const OutputPieceFn& on_out) {
  return wait(on_out, nullptr);
}

Result<RunOutput, SpawnError> Process::wait(const OutputPieceFn& on_out,
                                            const OutputPieceFn& on_err) {
  if (pid_ <= 0) return spawn_err(ECHILD);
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
  if (before_reap_) {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    before_reap_();
    before_reap_ = nullptr;
  }
  // While the child is unreaped, its group's id cannot pass to another group.
  if (may_hold_terminal_) take_terminal_back();
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  int wait_errno = errno;
  pid_ = -1;
  job_control_ = false;
  may_hold_terminal_ = false;
  input_ = {};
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
