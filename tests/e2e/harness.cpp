// Temp dirs and runs of the kelvo binary for the end-to-end tests, and the checks and waits
// they share.
#include "harness.h"

#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sys/proc_identity.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;

std::string kelvo_binary() { return KELVO_BINARY; }

std::string source_file(const std::string& rel) {
  std::ifstream f(std::string(KELVO_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Bystander::Bystander(const fs::path& cwd,
                     const std::vector<std::pair<std::string, std::string>>& env) {
  RunSpec spec;
  spec.argv = {"sleep", "1000"};
  spec.cwd = cwd.string();
  spec.env = env;
  spec.own_process_group = true;
  started_ = process_.start(spec).ok();
}

Bystander::~Bystander() {
  if (!started_) return;
  ::kill(process_.pid(), SIGKILL);
  if (!process_.wait().ok()) ADD_FAILURE() << "the bystander could not be waited for";
}

bool Bystander::alive() const {
  // A zombie has ended; only its parent has not reaped it yet.
  const auto stat = read_proc_stat(process_.pid());
  return stat && stat->state != 'Z';
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kelvo-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Only those that need it: a store of thousands of directories would pay a change of
    // each one's metadata.
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_directory(st) && (st.permissions() & fs::perms::owner_all) != fs::perms::owner_all) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void TempDir::write(const fs::path& rel, const std::string& bytes) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string TempDir::read(const fs::path& rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempDir::exists(const fs::path& rel) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path_ / rel, ec));
}

RunResult run_kelvo(const fs::path& cwd, const std::vector<std::string>& args,
                    const RunOptions& opts) {
  // A kelvo that fails before reading its standard input closes the pipe under our write;
  // that must show as a failed write, not end the test run.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  RunSpec spec = kelvo_spec(cwd, args);
  spec.env = opts.env;
  if (!opts.path_env.empty()) spec.env.emplace_back("PATH", opts.path_env);
  // Always a pipe, even for no input: kelvo then reads end of file from a pipe.
  spec.in = StdinSpec::buffer(opts.stdin_data);
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  if (!ran) throw std::runtime_error("cannot start kelvo");
  RunResult r;
  r.out = std::move(ran->out);
  r.err = std::move(ran->err);
  r.code = ran->status.exited ? ran->status.code : -1;
  return r;
}

RunSpec kelvo_spec(const fs::path& cwd, const std::vector<std::string>& args) {
  RunSpec spec;
  spec.argv.push_back(kelvo_binary());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd.string();
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  return spec;
}

std::vector<RunOutput> run_together(const fs::path& cwd,
                                    const std::vector<std::vector<std::string>>& runs,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::unique_ptr<Process>> procs;
  for (const auto& args : runs) {
    RunSpec spec = kelvo_spec(cwd, args);
    spec.out = OutputSpec::capture();
    spec.err = OutputSpec::capture();
    spec.env = env;
    procs.push_back(std::make_unique<Process>());
    EXPECT_TRUE(procs.back()->start(spec).ok());
  }
  std::vector<RunOutput> outs;
  for (auto& p : procs) {
    auto r = p->wait();
    outs.push_back(r ? std::move(r).value() : RunOutput{});
  }
  return outs;
}

RunResult run_limited(const fs::path& cwd, size_t kib, const std::vector<std::string>& args,
                      std::string_view stdin_data,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  RunSpec spec;
  spec.argv = {"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
               kelvo_binary()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd.string();
  spec.env = env;
  if (!stdin_data.empty()) {
    // A kelvo that runs out of memory before reading its input closes the pipe under our
    // write; that must not end the test run.
    ::signal(SIGPIPE, SIG_IGN);
    spec.in = StdinSpec::buffer(stdin_data);
  }
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  RunResult r;
  Process child;
  if (!child.start(spec)) return r;
  // A run that never ends is a fault like any other: it is ended and told as such, never left
  // to hold the test run.
  std::mutex lock;
  std::condition_variable ended;
  bool done = false, overdue = false;
  const pid_t pid = child.pid();
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!ended.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
      overdue = true;
      ::kill(pid, SIGKILL);
    }
  });
  auto ran = child.wait();
  {
    const std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
  if (!ran) return r;
  r.code = ran->status.exited ? ran->status.code : 128 + ran->status.code;
  r.out = std::move(ran->out);
  r.err = std::move(ran->err);
  if (overdue) r.err += "[killed after 60 s]\n";
  return r;
}

bool start_with_signal(Process& child, const RunSpec& spec, int sig, void (*handling)(int)) {
  struct sigaction wanted = {}, saved = {};
  wanted.sa_handler = handling;
  sigemptyset(&wanted.sa_mask);
  ::sigaction(sig, &wanted, &saved);
  const bool started = child.start(spec).ok();
  ::sigaction(sig, &saved, nullptr);
  return started;
}

bool kill_after(const RunSpec& spec, std::chrono::microseconds delay) {
  Process p;
  if (!p.start(spec)) return false;
  std::this_thread::sleep_for(delay);
  ::kill(p.pid(), SIGKILL);
  return p.wait().ok();
}

std::string args_label(const std::vector<std::string>& args) {
  std::string label;
  for (const auto& a : args) label += "[" + a + "]";
  return label;
}

void expect_run(const RunResult& r, int code, const std::string& out, const std::string& err,
                const std::string& what) {
  EXPECT_EQ(r.code, code) << what;
  EXPECT_EQ(r.out, out) << what;
  EXPECT_EQ(r.err, err) << what;
}

void expect_kelvo(const fs::path& cwd, const std::vector<std::string>& args, int code,
                  const std::string& out, const std::string& err) {
  expect_run(run_kelvo(cwd, args), code, out, err, args_label(args));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

::testing::AssertionResult wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const bool came = eventually(
      [&] {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path, ec));
      },
      limit);
  if (came) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << path.string() << " did not appear within " << limit.count() << " ms";
}

bool signal_pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ULL << (sig - 1);
  std::string line;
  while (std::getline(status, line)) {
    // A process that has ended takes no more signals, whatever its last masks said.
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
    // Those sent to the process, and those sent to its first thread.
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
  }
  return false;
}

std::string line_value(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + ": ");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  return text.substr(at, text.find('\n', at) - at);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string sh_in(const fs::path& cwd, const std::string& script) {
  RunSpec spec;
  spec.argv = {"sh", "-c", script};
  spec.cwd = cwd.string();
  spec.err = OutputSpec::capture();
  auto run = run_process(spec);
  EXPECT_TRUE(run.ok() && run->status.success())
      << script << "\n"
      << (run.ok() ? run->err : std::string("cannot start sh"));
  return run.ok() ? run->out : std::string();
}

// Whether /proc/locks lists the process as waiting for a lock.
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string who = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("-> ") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kelvo::e2e
