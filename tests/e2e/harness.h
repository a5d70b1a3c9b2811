// Runs the built kelvo in a temporary directory, as a user would, and captures what it did;
// the checks and waits that the end-to-end tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/process.h"

namespace kelvo::e2e {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Writes a file (parents created) relative to the directory.
  void write(const std::filesystem::path& rel, const std::string& bytes) const;
  std::string read(const std::filesystem::path& rel) const;
  bool exists(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

struct RunOptions {
  std::string stdin_data;
  std::vector<std::pair<std::string, std::string>> env;
  std::string path_env;  // when set, replaces PATH for the child
};

RunResult run_kelvo(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                    const RunOptions& opts = {});

// The path of the kelvo binary under test.
std::string kelvo_binary();

// A file of the source tree, byte for byte: the fixed texts kelvo must print as they are.
std::string source_file(const std::string& rel);

// kelvo in `cwd` with `args` and its output discarded, for a run the test starts, signals and
// waits for itself; the caller adds what else the run needs.
RunSpec kelvo_spec(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// Starts every argument list as its own kelvo in `cwd` at once, with `env` added, then waits for
// all of them; a run that could not be started or waited for comes back empty.
std::vector<RunOutput> run_together(
    const std::filesystem::path& cwd, const std::vector<std::vector<std::string>>& runs,
    const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts `spec` with `sig` handled as `handling` (SIG_DFL or SIG_IGN) from the start: a child
// inherits whether a signal is ignored, and a test run in the background has SIGINT ignored.
// Our own handling is as it was once the child has started.
bool start_with_signal(Process& child, const RunSpec& spec, int sig, void (*handling)(int));

// Starts `spec`, lets it run for `delay` and kills it outright, then reaps it: the kill at a
// moment that a stress test picks at random. Whether it started.
bool kill_after(const RunSpec& spec, std::chrono::microseconds delay);

// The arguments as one label for a failure message, each in brackets: "[issue][list]".
std::string args_label(const std::vector<std::string>& args);

// Compares a whole run, exit code, standard output and standard error, each failure labelled
// with `what`.
void expect_run(const RunResult& r, int code, const std::string& out, const std::string& err,
                const std::string& what = "");

// Runs kelvo in `cwd` and compares its whole answer; a failure names the arguments.
void expect_kelvo(const std::filesystem::path& cwd, const std::vector<std::string>& args, int code,
                  const std::string& out, const std::string& err);

// Asks `done` every 10 ms until it says yes, for at most `limit`; its last answer.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until something stands at `path` (a link counts, wherever it leads), for at most
// `limit`: a test that waits for a child to reach a point has the child make a file there.
// Fails with the path and the time waited when nothing came.
::testing::AssertionResult wait_for_file(
    const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether signal `sig` sent to process `pid` is still waiting to be delivered to it: once the
// process has taken it (run its handler, or ended) it is no longer pending. A signal the
// process ignores is dropped when sent and never pending.
bool signal_pending(pid_t pid, int sig);

// The value of the first line "<key>: <value>" after the first line of a record file's text;
// empty when there is none.
// Whether the tests and kelvo were built with the address sanitizer, which reserves terabytes
// of address space at start and runs far slower: memory limits and heavy loads tell nothing
// about the program's own needs then.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// kelvo with `args` in `cwd`, its address space limited to `kib` KiB from the start (the
// shell's `ulimit -v`), reading `stdin_data`, with `env` added to its environment. A signal that
// ended it shows as a shell shows it, 128 and its number.
RunResult run_limited(const std::filesystem::path& cwd, size_t kib,
                      const std::vector<std::string>& args, std::string_view stdin_data = {},
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// A process of the user that has nothing to do with any run: `sleep` working in `cwd` and
// leading a process group of its own, with `env` added to its environment, killed when the
// bystander goes, whatever a check did.
class Bystander {
 public:
  explicit Bystander(const std::filesystem::path& cwd,
                     const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Bystander();
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  bool started() const { return started_; }
  pid_t pid() const { return process_.pid(); }
  // Whether it still runs (or has ended but not been waited for).
  bool alive() const;

 private:
  Process process_;
  bool started_ = false;
};

std::string line_value(const std::string& text, const std::string& key);

// The lines of a text, each without its line feed, in order.
std::vector<std::string> lines_of(const std::string& text);

// Runs a shell script in `cwd` and returns its standard output; the test fails when the
// script does.
std::string sh_in(const std::filesystem::path& cwd, const std::string& script);

// Whether /proc/locks lists the process as waiting for a lock.
bool waits_for_a_lock(pid_t pid);

}  // namespace kelvo::e2e
