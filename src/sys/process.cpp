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

#include "sys/result.h"

extern char** environ;

namespace kelvo {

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

}  // namespace

Process::~Process() {
  if (pid_ <= 0) return;
  // The input buffer may be gone already: the child gets end of file instead.
  in_.reset();
  ignore_failure(wait(), "nobody is left to ask how the child ended; it is reaped either way");
}

Result<void, SpawnError> Process::start(const RunSpec& spec) {
  if (pid_ > 0 || spec.argv.empty()) return spawn_err(EINVAL);

  Pipe in, out, err;
  if (spec.in.kind_ == StdinSpec::Kind::Buffer) {
    if (int e = make_pipe(in)) return spawn_err(e);
  }
  if (spec.out.kind_ == OutputSpec::Kind::Capture) {
    if (int e = make_pipe(out)) return spawn_err(e);
  }
  if (spec.err.kind_ == OutputSpec::Kind::Capture) {
    if (int e = make_pipe(err)) return spawn_err(e);
  }
  // A descriptor given as 0, 1 or 2 could be replaced by an earlier redirection in the child
  // before it is duplicated: a copy above them keeps the meant one.
  UniqueFd out_copy, err_copy;
  auto target_of = [](const OutputSpec& s, UniqueFd& copy) -> std::pair<int, int> {
    if (s.kind_ != OutputSpec::Kind::ToFd) return {s.fd_, 0};
    if (s.fd_ > 2) return {s.fd_, 0};
    copy.reset(::fcntl(s.fd_, F_DUPFD_CLOEXEC, 3));
    if (!copy) return {-1, errno};
    return {copy.get(), 0};
  };
  auto [out_fd, out_e] = target_of(spec.out, out_copy);
  if (out_e != 0) return spawn_err(out_e);
  auto [err_fd, err_e] = target_of(spec.err, err_copy);
  if (err_e != 0) return spawn_err(err_e);

  Actions actions;
  if (actions.rc != 0) return spawn_err(actions.rc);
  posix_spawn_file_actions_t* fa = &actions.fa;
  switch (spec.in.kind_) {
    case StdinSpec::Kind::Null:
      if (int e = ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0)) {
        return spawn_err(e);
      }
      break;
    case StdinSpec::Kind::Inherit:
      break;
    case StdinSpec::Kind::Buffer:
      if (int e = ::posix_spawn_file_actions_adddup2(fa, in.read.get(), 0)) return spawn_err(e);
      break;
  }
  auto wire = [&](const OutputSpec& s, int target, int pipe_end, int fd) -> int {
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
  };
  if (int e = wire(spec.out, 1, out.write.get(), out_fd)) return spawn_err(e);
  if (int e = wire(spec.err, 2, err.write.get(), err_fd)) return spawn_err(e);
  if (!spec.cwd.empty()) {
    if (int e = ::posix_spawn_file_actions_addchdir_np(fa, spec.cwd.c_str())) {
      return spawn_err(e);
    }
  }

  Attributes attributes;
  if (attributes.rc != 0) return spawn_err(attributes.rc);
  posix_spawnattr_t* attr = &attributes.attr;
  // We ignore SIGPIPE; the child gets the default back, and no signal blocked by one of our
  // threads stays blocked in it.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int e = ::posix_spawnattr_setsigdefault(attr, &defaults)) return spawn_err(e);
  if (int e = ::posix_spawnattr_setsigmask(attr, &mask)) return spawn_err(e);
  if (spec.own_process_group) {
    if (int e = ::posix_spawnattr_setpgroup(attr, 0)) return spawn_err(e);
  }
  if (int e = ::posix_spawnattr_setflags(attr, flags)) return spawn_err(e);

  std::vector<std::string> env = child_environment(spec.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  if (int e = ::posix_spawnp(&pid, argv[0], fa, attr, argv.data(), envp.data())) {
    return spawn_err(e);
  }
  pid_ = pid;
  input_ = spec.in.bytes_;
  in_ = std::move(in.write);
  // Writes never wait: a child that stops reading must not stop us reading its output.
  if (in_) {
    ignore_failure(::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK),
                   "the pipe was made here, and its flags can be set whenever it is open");
  }
  out_ = std::move(out.read);
  err_ = std::move(err.read);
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
  if (before_reap_) {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    before_reap_();
    before_reap_ = nullptr;
  }
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  int wait_errno = errno;
  pid_ = -1;
  input_ = {};
  if (r < 0) return spawn_err(wait_errno);
  if (WIFEXITED(st)) {
    result.status = ExitStatus{true, WEXITSTATUS(st)};
  } else {
    result.status = ExitStatus{false, WTERMSIG(st)};
  }
  return result;
}

Result<RunOutput, SpawnError> run_process(const RunSpec& spec) {
  Process p;
  auto started = p.start(spec);
  if (!started) return forward_error(std::move(started));
  return p.wait();
}

}  // namespace kelvo
