// posix_spawnp behind the Process class.
#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kelvo {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Process::~Process() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (pid_ > 0) {
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Process::start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return false;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto cleanup = [&]() {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (spec.in == Stream::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (spec.out == Stream::Capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    cleanup();
    return false;
  }
  if (spec.err == Stream::Capture && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    cleanup();
    return false;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](Stream s, int target, int pipe_end) {
    switch (s) {
      case Stream::Inherit:
        break;
      case Stream::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Capture:
      case Stream::Pipe:
        posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
        break;
    }
  };
  wire(spec.in, 0, in_pipe[0]);
  wire(spec.out, 1, out_pipe[1]);
  wire(spec.err, 2, err_pipe[1]);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets default signal handling back (we ignore SIGPIPE ourselves).
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& [k, v] : spec.env) {
      size_t kl = k.size();
      if (std::strncmp(*e, k.c_str(), kl) == 0 && (*e)[kl] == '=') replaced = true;
    }
    if (!replaced) env_store.emplace_back(*e);
  }
  for (const auto& [k, v] : spec.env) env_store.push_back(k + "=" + v);
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    cleanup();
    return false;
  }
  pid_ = pid;
  in_fd_ = in_pipe[1];
  if (in_fd_ >= 0) ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  return true;
}

bool Process::pump(std::string_view input, bool drain) {
  size_t done = 0;
  bool ok = true;
  for (;;) {
    const bool writing = ok && in_fd_ >= 0 && done < input.size();
    if (!writing && !(drain && (out_fd_ >= 0 || err_fd_ >= 0))) break;
    struct pollfd fds[3];
    int nf = 0;
    if (writing) fds[nf++] = {in_fd_, POLLOUT, 0};
    if (out_fd_ >= 0) fds[nf++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[nf++] = {err_fd_, POLLIN, 0};
    if (::poll(fds, nf, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int k = 0; k < nf; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in_fd_) {
        ssize_t w = ::write(in_fd_, input.data() + done, input.size() - done);
        if (w >= 0) {
          done += static_cast<size_t>(w);
        } else if (errno != EINTR && errno != EAGAIN) {
          ok = false;
        }
        continue;
      }
      int& fd = fds[k].fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& sink = fds[k].fd == out_fd_ ? out_ : err_;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
  }
  return ok;
}

bool Process::write_stdin_and_close(std::string_view data) {
  // Captured output is drained meanwhile, so a child that writes before reading all its
  // input cannot deadlock against us.
  bool ok = in_fd_ >= 0 && pump(data, false);
  close_fd(in_fd_);
  return ok;
}

std::optional<ProcessExit> Process::wait() {
  close_fd(in_fd_);
  (void)pump({}, true);
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (r < 0) return std::nullopt;
  ProcessExit ex;
  if (WIFEXITED(st)) {
    ex.exited = true;
    ex.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    ex.code = WTERMSIG(st);
  }
  return ex;
}

}  // namespace kelvo
