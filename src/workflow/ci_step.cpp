// One CI step as a child process whose outputs go straight to unnamed files beside the logs,
// so that a step printing gigabytes costs disk, not memory, and the log is still its whole
// standard output followed by its whole standard error.
#include "workflow/ci_step.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd.h"
#include "sys/fd_write.h"
#include "sys/process.h"
#include "sys/temp_name.h"
#include "workflow/ci_files.h"

namespace kelvo {

namespace {

constexpr std::string_view kExecFailed = "exec failed\n";

// What the stop handler acts on; changed only while the stop signals are blocked.
volatile sig_atomic_t g_step_group = 0;
volatile sig_atomic_t g_has_partial_log = 0;
char g_partial_log[4096];
volatile sig_atomic_t g_handlers_installed = 0;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  if (g_step_group > 0) {
    // The step leads its group: the whole group is killed, and the step itself is reaped
    // here, so that it has ended before the run reports anything by ending.
    const pid_t step = static_cast<pid_t>(g_step_group);
    ::kill(-step, SIGKILL);
    while (::waitpid(step, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (g_has_partial_log) ::unlink(g_partial_log);
  // The run then ends the way the signal would have ended it without us.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// Blocks the stop signals for as long as it lives, so that the handler never sees a step
// started but not yet recorded, nor a half-copied path.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

void set_partial_log(const fs::path& p) {
  StopSignalsBlocked blocked;
  const std::string& s = p.native();
  if (s.size() >= sizeof g_partial_log) return;
  std::memcpy(g_partial_log, s.c_str(), s.size() + 1);
  g_has_partial_log = 1;
}

void clear_partial_log() {
  StopSignalsBlocked blocked;
  g_has_partial_log = 0;
}

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A file with no name in `dir`, gone with its last descriptor even when we are killed.
UniqueFd unnamed_file(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a fresh name, removed as soon as it is open.
  for (int tries = 0; tries < 16; ++tries) {
    const fs::path p = dir / temp_name(".ci-output-", next_temp_number(TempKind::CiOutput));
    UniqueFd named(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (named) {
      ::unlink(p.c_str());
      return named;
    }
    if (errno != EEXIST) break;
  }
  return UniqueFd();
}

// Appends the whole of `src` (from its start) to `dst`, in the kernel where it can.
bool append_file(int src, int dst) {
  off_t off = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(src, &off, dst, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::pread(src, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (write_all(dst, std::string_view(buf, static_cast<size_t>(n))) != 0) return false;
    off += n;
  }
}

// The log from the two output files: the same temporary-name, flush and rename as every
// CI file.
CliResult write_log_from(const fs::path& log_path, int out_fd, int err_fd) {
  const fs::path tmp = ci_temp_path(log_path);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return cli_io_error(kCiIoError);
  set_partial_log(tmp);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    clear_partial_log();
    return cli_io_error(kCiIoError);
  }
  const bool written = append_file(out_fd, fd.get()) && append_file(err_fd, fd.get());
  while (::fsync(fd.get()) != 0 && errno == EINTR) {
  }
  const bool closed = ::close(fd.release()) == 0;
  const bool renamed = written && closed && ::rename(tmp.c_str(), log_path.c_str()) == 0;
  clear_partial_log();
  if (!renamed) return cli_io_error(kCiIoError);
  return {};
}

}  // namespace

std::optional<std::vector<StepScript>> list_step_scripts(const fs::path& root) {
  const fs::path dir = root / "ci" / "steps";
  auto entries = list_dir(dir);
  if (!entries) return std::nullopt;
  std::vector<StepScript> steps;
  for (const DirEntry& e : *entries) {
    if (e.type != EntryType::File || e.name.empty() || e.name.front() == '.') continue;
    steps.push_back(StepScript{utf8_lossy(e.name), dir / e.name});
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const StepScript& a, const StepScript& b) { return a.name < b.name; });
  return steps;
}

uint64_t elapsed_ms(int64_t start_ns, int64_t end_ns) {
  if (end_ns <= start_ns) return 0;
  return static_cast<uint64_t>(end_ns - start_ns) / 1000000u;
}

std::vector<std::string> docker_step_argv(const StepEnv& env, const std::string& step_name) {
  std::vector<std::string> argv = {"docker", "run",  "--rm", "-v", env.repo_dir + ":/work",
                                   "-w",     "/work"};
  if (env.variables != nullptr) {
    for (const auto& [key, value] : *env.variables) {
      argv.push_back("-e");
      argv.push_back(key + "=" + value);
    }
  }
  argv.push_back(env.image);
  argv.push_back("/work/.brelt/ci/steps/" + step_name);
  return argv;
}

void stop_steps_with_run() {
  if (g_handlers_installed) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kStopSignals) ::sigaction(s, &sa, nullptr);
  g_handlers_installed = 1;
}

Result<StepRun, CliError> run_ci_step(const StepScript& step, const StepEnv& env,
                                      const fs::path& log_path) {
  std::error_code ec;
  fs::create_directories(log_path.parent_path(), ec);
  if (ec) return cli_io_error(kCiIoError);
  UniqueFd out = unnamed_file(log_path.parent_path());
  UniqueFd err = unnamed_file(log_path.parent_path());
  if (!out || !err) return cli_io_error(kCiIoError);

  RunSpec spec;
  if (env.docker) {
    spec.argv = docker_step_argv(env, step.name);
  } else {
    spec.argv = {step.path.string()};
    spec.cwd = env.repo_dir;
    if (env.variables != nullptr) {
      for (const auto& [key, value] : *env.variables) spec.env.emplace_back(key, value);
    }
  }
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::to_fd(out.get());
  spec.err = OutputSpec::to_fd(err.get());
  spec.own_process_group = true;

  const int64_t start = monotonic_ns();
  Process child;
  bool started = false;
  {
    StopSignalsBlocked blocked;
    started = child.start(spec).ok();
    if (started) g_step_group = child.pid();
  }
  StepRun run;
  bool exec_failed = !started;
  if (started) {
    auto waited = child.wait();
    {
      StopSignalsBlocked blocked;
      g_step_group = 0;
    }
    if (!waited) {
      exec_failed = true;
    } else {
      const ExitStatus& st = waited->status;
      run.exit = st.exited ? st.code : 128;
    }
  }
  run.duration_ms = elapsed_ms(start, monotonic_ns());
  if (exec_failed) {
    run.exit = 126;
    if (auto w = write_ci_file(log_path, kExecFailed); !w) return Err<CliError>{w.error()};
    return run;
  }
  if (auto w = write_log_from(log_path, out.get(), err.get()); !w) return Err<CliError>{w.error()};
  return run;
}

}  // namespace kelvo
