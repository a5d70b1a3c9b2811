// ci run under load and under fire: a step printing gigabytes runs in bounded memory with an
// exact log, and a run killed at any moment leaves summaries that read back whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>

#include "ci_helpers.h"
#include "core/record_files.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

// Runs kelvo with the arguments in `cwd`, its outputs discarded, and returns its exit status
// and its peak resident memory in KiB (the largest of kelvo and the children it waited for).
struct Peak {
  int status = -1;
  long max_rss_kib = 0;
};

Peak run_measured(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> words = {kelvo_binary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  Peak peak;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return peak;
  struct rusage usage;
  int status = 0;
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  peak.status = status;
  peak.max_rss_kib = usage.ru_maxrss;
  return peak;
}

// Whether the file holds `first` repeated for `first_size` bytes, then `second` repeated for
// `second_size` bytes (each pattern four bytes long), and nothing more.
::testing::AssertionResult holds_patterns(const fs::path& path, std::string_view first,
                                          uint64_t first_size, std::string_view second,
                                          uint64_t second_size) {
  constexpr size_t kChunk = size_t{4} << 20;
  std::string a, b;
  while (a.size() < kChunk) a += first;
  while (b.size() < kChunk) b += second;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << path;
  std::string buf(kChunk, '\0');
  uint64_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (size_t i = 0; i < static_cast<size_t>(n);) {
      const uint64_t pos = at + i;
      const bool in_first = pos < first_size;
      const uint64_t part_end = in_first ? first_size : first_size + second_size;
      const size_t len = static_cast<size_t>(
          std::min<uint64_t>(static_cast<uint64_t>(n) - i, part_end > pos ? part_end - pos : 0));
      if (len == 0) {
        ::close(fd);
        return ::testing::AssertionFailure() << "bytes beyond " << first_size + second_size;
      }
      const std::string& want = in_first ? a : b;
      const size_t phase = static_cast<size_t>((in_first ? pos : pos - first_size) % 4);
      if (std::memcmp(buf.data() + i, want.data() + phase, len) != 0) {
        ::close(fd);
        return ::testing::AssertionFailure() << "differs in the chunk at byte " << pos;
      }
      i += len;
    }
    at += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (at != first_size + second_size) {
    return ::testing::AssertionFailure() << "size " << at << ", want " << first_size + second_size;
  }
  return ::testing::AssertionSuccess();
}

TEST(CiStress, GigabytesOfOutputInBoundedMemory) {
  TempDir dir;
  constexpr uint64_t kOut = uint64_t{2} << 30;
  constexpr uint64_t kErr = uint64_t{1} << 30;
  write_step(dir, "big",
             "#!/bin/sh\nyes out | head -c " + std::to_string(kOut) + "\nyes err | head -c " +
                 std::to_string(kErr) + " >&2\n");
  // The same binary's footprint on a command that holds nothing.
  const Peak idle = run_measured(dir.path(), {"ci", "list"});
  ASSERT_EQ(idle.status, 0);
  const Peak big = run_measured(dir.path(), {"ci", "run"});
  ASSERT_EQ(big.status, 0);
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  std::cout << "peak RSS: ci run " << big.max_rss_kib << " KiB, ci list " << idle.max_rss_kib
            << " KiB\n";
  if (!kSanitized) {
    EXPECT_LT(big.max_rss_kib, 64 * 1024) << "peak RSS in KiB";
  } else {
    // The sanitizer runtime alone holds some 55 MiB; the output must add next to nothing.
    EXPECT_LT(big.max_rss_kib - idle.max_rss_kib, 8 * 1024) << "peak RSS in KiB over idle";
  }
  const fs::path log = dir.path() / ".brelt/ci/runs" / runs[0] / "steps/big.log";
  EXPECT_TRUE(holds_patterns(log, "out\n", kOut, "err\n", kErr));
  EXPECT_EQ(masked(summary_of(dir, runs[0]), runs[0]),
            "---\nrun: RUN\nverdict: pass\ncreated: C\nsteps:\n"
            "  - name: big\n    exit: 0\n    duration_ms: D\n---\npass.\n");
  // Nothing but the log is left beside it.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(log.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

std::string step_name(size_t i) { return (i < 10 ? "s0" : "s") + std::to_string(i); }

TEST(CiStress, KilledAtRandomMomentsLeavesWholeSummaries) {
  TempDir dir;
  constexpr int kSteps = 6;
  for (int i = 0; i < kSteps; ++i) {
    write_step(dir, step_name(static_cast<size_t>(i)),
               "#!/bin/sh\necho " + step_name(static_cast<size_t>(i)) + "\n");
  }
  // Whole runs give the span the kills are spread over, from before the run directory exists
  // until just after the final summary (the quicker of two, so that most kills land inside).
  int64_t span = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_kelvo(dir.path(), {"ci", "run"}).code, 0);
    span = std::min<int64_t>(span, std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> delay_us(0, span);
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(kill_after(kelvo_spec(dir.path(), {"ci", "run"}),
                           std::chrono::microseconds(delay_us(rng))));
  }
  // A run ends the one killed before it: after one more, no run says it is running.
  ASSERT_EQ(run_kelvo(dir.path(), {"ci", "run"}).code, 0) << "seed " << seed;
  size_t whole = 0, started = 0, midway = 0, finished = 0;
  for (const std::string& run : run_names(dir)) {
    const fs::path rel = fs::path("ci/runs") / run / "summary.md";
    if (!fs::exists(dir.path() / ".brelt" / rel)) continue;
    auto loaded = read_ci_run_file(dir.path() / ".brelt", rel);
    ASSERT_TRUE(loaded.ok()) << "seed " << seed << ", run " << run << ": "
                             << loaded.error().message();
    ++whole;
    // Each step the summary names has its whole log: logs are written before the summary.
    const auto& steps = loaded->record.steps;
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string name = step_name(i);
      EXPECT_EQ(steps[i].name, name) << "seed " << seed << ", run " << run;
      EXPECT_EQ(log_of(dir, run, name), name + "\n") << "seed " << seed;
    }
    // A killed run keeps the steps its summary had recorded, and says it was interrupted.
    const std::string& verdict = loaded->record.verdict;
    std::string body = "interrupted.\n";
    if (verdict == "pass") {
      EXPECT_EQ(steps.size(), static_cast<size_t>(kSteps)) << "seed " << seed << ", run " << run;
      body = "pass.\n";
    } else {
      EXPECT_EQ(verdict, "cancelled") << "seed " << seed << ", run " << run;
    }
    EXPECT_EQ(loaded->body, body) << "seed " << seed << ", run " << run;
    ++(verdict == "pass" ? finished : steps.empty() ? started : midway);
  }
  std::cout << "summaries: " << started << " before any step, " << midway << " midway, " << finished
            << " finished (seed " << seed << ")\n";
  EXPECT_GT(whole, 0u) << "seed " << seed;
  // Every run with a summary is listed.
  const RunResult list = run_kelvo(dir.path(), {"ci", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n')), whole);
}

}  // namespace
}  // namespace kelvo::e2e
