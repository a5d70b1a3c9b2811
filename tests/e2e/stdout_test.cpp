// Standard output that fails or never ends: lost output is reported, a reader that goes away
// ends the command with 0, and jq's endless output passes through in bounded memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/output.h"
#include "harness.h"
#include "sys/fd.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

// Runs kelvo with its standard output on `out_fd`.
RunResult run_to_fd(const TempDir& dir, const std::vector<std::string>& args, int out_fd) {
  RunSpec spec = kelvo_spec(dir.path(), args);
  spec.out = OutputSpec::to_fd(out_fd);
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  RunResult r;
  if (!ran) return r;
  r.err = std::move(ran->err);
  r.code = ran->status.exited ? ran->status.code : -1;
  return r;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST(Stdout, WriteErrorsAreReportedAfterTheCommandRan) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  ASSERT_EQ(run_kelvo(dir.path(), {"issue", "create", "--title", "one", "--label", "bug"}).code, 0);
  ASSERT_EQ(run_kelvo(dir.path(), {"label", "create", "bug"}).code, 0);
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full) << "/dev/full";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd unread(ends[1]);
  ::close(ends[0]);  // a reader that went away before the first byte

  const std::vector<std::vector<std::string>> commands = {
      {"issue", "list"},
      {"issue", "list", "--json"},
      {"issue", "list", "--json", "--jq", ".title"},
      {"issue", "view", "1", "--json", "--jq", "."},
      {"label", "list"},
      // jq never ends by itself: once its output cannot be written, it is stopped.
      {"label", "list", "--json", "--jq", "repeat(.)"},
  };
  for (const auto& args : commands) {
    RunResult lost = run_to_fd(dir, args, full.get());
    EXPECT_EQ(lost.code, 1) << args_label(args);
    EXPECT_EQ(lost.err, "error: stdout: io error\n") << args_label(args);
    RunResult gone = run_to_fd(dir, args, unread.get());
    EXPECT_EQ(gone.code, 0) << args_label(args);
    EXPECT_EQ(gone.err, "") << args_label(args);
  }
  // A change is made whole, then its lost report is a failure that names what landed.
  const std::vector<std::string> create = {"issue", "create", "--title", "two"};
  auto issue_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / ".brelt" / "issues")) {
      ids.push_back(e.path().filename().string());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> before = issue_ids();
  RunResult lost_create = run_to_fd(dir, create, full.get());
  std::vector<std::string> made;
  for (const std::string& id : issue_ids()) {
    if (!std::binary_search(before.begin(), before.end(), id)) made.push_back(id);
  }
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(lost_create.code, 1);
  EXPECT_EQ(lost_create.err, "error: stdout: io error; issue " + made[0] + " was created\n");
  RunResult gone_create = run_to_fd(dir, create, unread.get());
  EXPECT_EQ(gone_create.code, 0);
  EXPECT_EQ(gone_create.err, "");
  // Both creates ran to their end.
  EXPECT_EQ(run_kelvo(dir.path(), {"issue", "list", "--json", "--jq", ".title"}).out,
            "\"one\"\n\"two\"\n\"two\"\n");
  // A command that fails on its own reports its own error, as it does with a working output.
  const std::vector<std::string> failing = {"issue", "view", "9"};
  RunResult plain = run_kelvo(dir.path(), failing);
  RunResult lost = run_to_fd(dir, failing, full.get());
  EXPECT_EQ(lost.code, plain.code);
  EXPECT_EQ(lost.err, plain.err);
  EXPECT_NE(plain.code, 0);
}

// `--jq 'repeat(.)'` prints without end: its output must come through as jq writes it, with
// kelvo's memory staying flat, and a reader that stops ends kelvo with 0.
TEST(Stdout, EndlessJqOutputPassesThroughInBoundedMemory) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  // A long description makes jq's output long per round, so the test reads its bytes quickly.
  ASSERT_EQ(
      run_kelvo(dir.path(), {"label", "create", "a", "--desc", std::string(100000, 'd')}).code, 0);
  RunResult raw = run_kelvo(dir.path(), {"label", "list", "--json"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  RunSpec jq_spec;
  jq_spec.argv = {"jq", "."};
  jq_spec.in = StdinSpec::buffer(raw.out);
  auto unit = run_process(jq_spec);
  ASSERT_TRUE(unit && unit->status.success() && !unit->out.empty());

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  RunSpec spec;
  spec.argv = {kelvo_binary(), "label", "list", "--json", "--jq", "repeat(.)"};
  spec.cwd = dir.path().string();
  spec.out = OutputSpec::to_fd(writer.get());
  spec.err = OutputSpec::capture();
  Process kelvo;
  ASSERT_TRUE(kelvo.start(spec));
  writer.reset();

  // Twice the held bound: the output has passed through for a while. Kept output grows without
  // end, so a kelvo that keeps it is stopped once it holds far more than the bound.
  const size_t want = 2 * kJqHeldBytes;
  const long limit_kib = 256 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string got;
  long peak_kib = 0;
  std::vector<char> buf(1 << 16);
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {reader.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::read(reader.get(), buf.data(), std::min(buf.size(), want - got.size()));
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    peak_kib = std::max(peak_kib, status_kib(kelvo.pid(), "VmHWM"));
    if (peak_kib > limit_kib) break;
  }
  peak_kib = std::max(peak_kib, status_kib(kelvo.pid(), "VmHWM"));
  if (got.size() < want || peak_kib > limit_kib) ::kill(kelvo.pid(), SIGKILL);
  EXPECT_LT(peak_kib, limit_kib);
  ASSERT_EQ(got.size(), want);
  std::string expected;
  while (expected.size() < want) expected += unit->out;
  expected.resize(want);
  EXPECT_TRUE(got == expected);

  reader.reset();
  auto ended = kelvo.wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->status.exited) << "signal " << ended->status.code;
  EXPECT_EQ(ended->status.code, 0);
  EXPECT_EQ(ended->err, "");
}

}  // namespace
}  // namespace kelvo::e2e
