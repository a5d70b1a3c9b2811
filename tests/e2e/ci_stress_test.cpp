// ci run under load and under fire: a step printing gigabytes runs in bounded memory with an
// exact log, and a run killed at any moment leaves summaries that read back whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <random>
#include <thread>

#include "ci_helpers.h"
#include "core/record_files.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(CiStress, GigabytesOfOutputInBoundedMemory) {
  TempDir dir;
  const std::string out_bytes = "2147483648";
  const std::string err_bytes = "1073741824";
  write_step(
      dir, "big",
      "#!/bin/sh\nyes out | head -c " + out_bytes + "\nyes err | head -c " + err_bytes + " >&2\n");
  const RunResult r = run_kelvo(dir.path(), {"ci", "run"});
  struct rusage usage;
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  expect_run(r, 0, runs[0] + " pass\n", "", "run");
  // Every child so far (kelvo, the step, yes, head) stayed small; kelvo's sanitizer build
  // carries its shadow memory, so only the plain build is held to the bound.
  if (!kSanitized) {
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak RSS in KiB";
  }
  const fs::path log = dir.path() / ".brelt/ci/runs" / runs[0] / "steps/big.log";
  EXPECT_EQ(fs::file_size(log), 3221225472u);
  RunSpec compare;
  compare.argv = {"sh", "-c",
                  "{ yes out | head -c " + out_bytes + "; yes err | head -c " + err_bytes +
                      "; } | cmp - \"$1\"",
                  "sh", log.string()};
  auto same = run_process(compare);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->status.success()) << same->out << same->err;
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
  constexpr int kSteps = 20;
  for (int i = 0; i < kSteps; ++i) {
    write_step(dir, step_name(static_cast<size_t>(i)),
               "#!/bin/sh\necho " + step_name(static_cast<size_t>(i)) + "\n");
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 80000);
  for (int round = 0; round < 100; ++round) {
    RunSpec spec;
    spec.argv = {kelvo_binary(), "ci", "run"};
    spec.cwd = dir.path().string();
    spec.out = OutputSpec::discard();
    spec.err = OutputSpec::discard();
    Process run;
    ASSERT_TRUE(run.start(spec).ok());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(run.pid(), SIGKILL);
    (void)run.wait();
  }
  size_t whole = 0;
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
  }
  EXPECT_GT(whole, 0u) << "seed " << seed;
  // Every run with a summary is listed.
  const RunResult list = run_kelvo(dir.path(), {"ci", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n')), whole);
}

}  // namespace
}  // namespace kelvo::e2e
