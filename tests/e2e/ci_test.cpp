// ci run and the inspection verbs as a user meets them: steps in byte order with their
// variables, logs, summaries after every step, the marker, the pull request's ci field,
// the run's failures and every verb's errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "ci_helpers.h"
#include "core/clock.h"
#include "core/record_files.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

TEST(CiRun, StepsRunInByteOrderWithTheirVariables) {
  TempDir dir;
  dir.write(".brelt/ci/ci.env",
            "runner: local\nimage: img\nB: one\na: ~\nflag: true\nhex: 0x1F\nnum: 1.50\n"
            "text: 'x y'\n1: skipped\ntrue: skipped\n");
  // cat reads its own environment: exactly what kelvo gave it, in that order (a shell would
  // reorder it).
  write_step(dir, "10_b", "#!/bin/cat /proc/self/environ\n");
  write_step(dir, "11_pwd", "#!/bin/sh\npwd\n");
  write_step(dir, "9_a", "#!/bin/sh\necho 9_a\n");
  write_step(dir, "zz", "#!/bin/sh\necho zz\n");
  // Never steps: a dot file, a directory, a link to a step.
  write_step(dir, ".env", "#!/bin/sh\necho dot > dot.ran\n");
  write_step(dir, "lib/helper", "#!/bin/sh\necho lib > lib.ran\n");
  fs::create_symlink("9_a", dir.path() / ".brelt/ci/steps/x.sh");

  const RunResult r = run_kelvo(dir.path(), {"ci", "run"});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string& run = runs[0];
  expect_run(r, 0, run + " pass\n", "", "run");
  std::string ours;
  const std::string env = log_of(dir, run, "10_b");
  for (size_t at = 0, end; (end = env.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string entry = env.substr(at, end - at);
    if (std::regex_match(entry, std::regex("(B|a|flag|hex|image|num|text)=.*")))
      ours += entry + "\n";
  }
  EXPECT_EQ(ours, "B=one\na=\nflag=true\nhex=31\nimage=img\nnum=1.5\ntext=x y\n");
  EXPECT_EQ(env.substr(env.rfind('\0') + 1), "#!/bin/cat /proc/self/environ\n");
  EXPECT_EQ(log_of(dir, run, "11_pwd"), dir.path().string() + "\n");
  EXPECT_EQ(log_of(dir, run, "9_a"), "9_a\n");
  EXPECT_EQ(log_of(dir, run, "zz"), "zz\n");
  EXPECT_FALSE(dir.exists("dot.ran"));
  EXPECT_FALSE(dir.exists("lib.ran"));
  EXPECT_EQ(masked(summary_of(dir, run), run),
            "---\nrun: RUN\nverdict: pass\ncreated: C\nsteps:\n"
            "  - name: 10_b\n    exit: 0\n    duration_ms: D\n"
            "  - name: 11_pwd\n    exit: 0\n    duration_ms: D\n"
            "  - name: 9_a\n    exit: 0\n    duration_ms: D\n"
            "  - name: zz\n    exit: 0\n    duration_ms: D\n---\npass.\n");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/" + run + "/summary.tmp"));
}

TEST(CiRun, EmptyStepsDirectoryPasses) {
  TempDir dir;
  fs::create_directories(dir.path() / ".brelt/ci/steps");
  const RunResult r = run_kelvo(dir.path(), {"ci", "run"});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  expect_run(r, 0, runs[0] + " pass\n", "", "empty");
  EXPECT_EQ(masked(summary_of(dir, runs[0]), runs[0]),
            "---\nrun: RUN\nverdict: pass\ncreated: C\nsteps: []\n---\npass.\n");
}

// What a step sees while the run goes on: the summary after the step before it and the
// marker naming the run and the kelvo that runs it, then the stamps (process id, start time,
// boot) that prove the runner and the step to a cancel.
TEST(CiRun, SummaryAndMarkerWhileTheRunGoesOn) {
  TempDir dir;
  write_step(dir, "1_first", "#!/bin/sh\nexit 0\n");
  // The runner records the step once it has started it: the step waits for that.
  write_step(dir, "2_look",
             "#!/bin/sh\ncat .brelt/ci/runs/*/summary.md\n"
             "i=0\nwhile ! grep -q step= .brelt/ci/runs/.current && [ $i -lt 1000 ]; do\n"
             "  sleep 0.01; i=$((i+1))\ndone\n"
             "start() { cut -d' ' -f22 /proc/$1/stat; }\n"
             "boot=$(cat /proc/sys/kernel/random/boot_id)\n"
             "echo \"marker=$(cat .brelt/ci/runs/.current)\"\n"
             "echo \"ppid=$PPID runner=$PPID:$(start $PPID):$boot step=$$:$(start $$):$boot\"\n");
  const RunResult r = run_kelvo(dir.path(), {"ci", "run"});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string& run = runs[0];
  expect_run(r, 0, run + " pass\n", "", "run");
  const std::string log = log_of(dir, run, "2_look");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("marker=(.*)\nppid=([0-9]+) (.*)\n$"))) << log;
  EXPECT_EQ(m[1].str(), run + " " + m[2].str() + " " + m[3].str());
  EXPECT_EQ(masked(log.substr(0, static_cast<size_t>(m.position(0))), run),
            "---\nrun: RUN\nverdict: running\ncreated: C\nsteps:\n"
            "  - name: 1_first\n    exit: 0\n    duration_ms: D\n---\nrunning: 1_first 0.\n");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
  // The created time is a later reading of the clock than the run's name.
  const std::string summary = summary_of(dir, run);
  std::smatch c;
  ASSERT_TRUE(std::regex_search(summary, c, std::regex("created: (.*)\n")));
  std::string named = run;
  named[13] = ':';
  named[16] = ':';
  EXPECT_GT(c[1].str(), named);
}

TEST(CiRun, FailingSteps) {
  struct Case {
    std::string what;
    std::string script;
    bool executable;
    int exit;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"exit 3", "#!/bin/sh\necho partial\nexit 3\n", true, 3, "partial\n"},
      {"not executable", "#!/bin/sh\necho never\n", false, 126, "exec failed\n"},
      {"no interpreter line", "echo never\n", true, 126, "exec failed\n"},
      {"missing interpreter", "#!/nonexistent/sh\n", true, 126, "exec failed\n"},
      {"killed", "#!/bin/sh\nprintf 'out'\nprintf 'err' >&2\nkill -9 $$\n", true, 128, "outerr"},
      {"exit 255", "#!/bin/sh\nexit 255\n", true, 255, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_step(dir, "a_ok", "#!/bin/sh\nprintf a >&2\nprintf b\n");
    write_step(dir, "b_step", c.script, c.executable);
    write_step(dir, "c_after", "#!/bin/sh\necho after > after.ran\n");
    const RunResult r = run_kelvo(dir.path(), {"ci", "run"});
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), 1u) << c.what;
    const std::string& run = runs[0];
    expect_run(r, 1, run + " fail\n", "error: ci run " + run + ": fail\n", c.what);
    EXPECT_EQ(log_of(dir, run, "a_ok"), "ba") << c.what;
    EXPECT_EQ(log_of(dir, run, "b_step"), c.log) << c.what;
    EXPECT_FALSE(dir.exists("after.ran")) << c.what;
    EXPECT_FALSE(dir.exists(".brelt/ci/runs/" + run + "/steps/c_after.log")) << c.what;
    EXPECT_EQ(masked(summary_of(dir, run), run),
              "---\nrun: RUN\nverdict: fail\ncreated: C\nsteps:\n"
              "  - name: a_ok\n    exit: 0\n    duration_ms: D\n"
              "  - name: b_step\n    exit: " +
                  std::to_string(c.exit) + "\n    duration_ms: D\n---\nfailed at b_step.\n")
        << c.what;
  }
}

TEST(CiRun, ContinueOnErrorRunsEveryStep) {
  TempDir dir;
  write_step(dir, "a", "#!/bin/sh\nexit 1\n");
  write_step(dir, "b", "#!/bin/sh\necho b\n");
  write_step(dir, "c", "#!/bin/sh\nexit 2\n");
  const RunResult r = run_kelvo(dir.path(), {"ci", "run", "--continue-on-error"});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  expect_run(r, 1, runs[0] + " fail\n", "error: ci run " + runs[0] + ": fail\n", "run");
  EXPECT_EQ(masked(summary_of(dir, runs[0]), runs[0]),
            "---\nrun: RUN\nverdict: fail\ncreated: C\nsteps:\n"
            "  - name: a\n    exit: 1\n    duration_ms: D\n"
            "  - name: b\n    exit: 0\n    duration_ms: D\n"
            "  - name: c\n    exit: 2\n    duration_ms: D\n---\nfailed at a.\n");
  EXPECT_EQ(log_of(dir, runs[0], "b"), "b\n");
}

// Step names that YAML would read as something else stay text in the summary, so the run
// still lists and views.
TEST(CiRun, StepNamesThatLookLikeOtherValues) {
  TempDir dir;
  const std::vector<std::string> names = {"10",   "1e3",  "true",    "null", "~",
                                          "0x1f", ".inf", "my step", "-"};
  for (const auto& n : names) write_step(dir, n, "#!/bin/sh\necho ran\n");
  const RunResult r = run_kelvo(dir.path(), {"ci", "run"});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string& run = runs[0];
  expect_run(r, 0, run + " pass\n", "", "run");
  EXPECT_EQ(masked(summary_of(dir, run), run),
            "---\nrun: RUN\nverdict: pass\ncreated: C\nsteps:\n"
            "  - name: \"-\"\n    exit: 0\n    duration_ms: D\n"
            "  - name: \"0x1f\"\n    exit: 0\n    duration_ms: D\n"
            "  - name: \"10\"\n    exit: 0\n    duration_ms: D\n"
            "  - name: \"1e3\"\n    exit: 0\n    duration_ms: D\n"
            "  - name: \"my step\"\n    exit: 0\n    duration_ms: D\n"
            "  - name: \"null\"\n    exit: 0\n    duration_ms: D\n"
            "  - name: \"true\"\n    exit: 0\n    duration_ms: D\n"
            "  - name: \"~\"\n    exit: 0\n    duration_ms: D\n---\npass.\n");
  // ".inf" is a dot file and never runs.
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, run + "  pass\n", "", "list");
}

TEST(CiRun, SettingsErrorsWriteNothing) {
  struct Case {
    std::string env;  // "DIR": a directory in the file's place
    std::vector<std::string> args;
    std::string err;
  };
  std::string deep = "a: ";
  for (int i = 0; i < 40; ++i) deep += "[";
  std::string aliases = "a: &x 1\nb: [";
  for (int i = 0; i < 101; ++i) aliases += "*x, ";
  aliases += "]\n";
  // Few aliases, each doubling the one before: billions of nodes once expanded.
  std::string laughs = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 30; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
              std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
  }
  std::string nested = "a:\n";
  for (int i = 1; i <= 34; ++i) nested += std::string(static_cast<size_t>(i), ' ') + "b:\n";
  const std::vector<Case> cases = {
      {"runner: Docker\n", {}, "error: ci.env: bad value in `runner`\n"},
      {"runner: 1\n", {}, "error: ci.env: bad value in `runner`\n"},
      {"runner: ~\n", {}, "error: ci.env: bad value in `runner`\n"},
      {"k: [1]\n", {}, "error: ci.env: bad value in `k`\n"},
      {"- a\n", {}, "error: ci.env: ci.env must be a mapping\n"},
      {"local\n", {}, "error: ci.env: ci.env must be a mapping\n"},
      {"", {}, "error: ci.env: EOF while parsing a value\n"},
      {"a: \xff\n", {}, "error: ci.env: not utf-8\n"},
      {deep, {}, "error: ci.env: nesting over depth cap\n"},
      {aliases, {}, "error: ci.env: alias count over cap\n"},
      {laughs, {}, "error: ci.env: aliases expand to too many nodes at line 11 column 17\n"},
      {nested, {}, "error: ci.env: nesting over depth cap\n"},
      {"k: !t x\n", {}, "error: ci.env: bad value in `k`\n"},
      {"a: 1\n---\nb: 2\n",
       {},
       "error: ci.env: deserializing from YAML containing more than one document is not "
       "supported\n"},
      {"a: 1\na: 2\n", {}, "error: ci.env: duplicate entry with key \"a\" at line 2 column 1\n"},
      {std::string(300000, '#'), {}, "error: ci.env: file over 256 KiB cap\n"},
      {"DIR", {}, "error: ci.env: io error\n"},
      {"runner: docker\n", {}, "error: ci: docker image not set in ci.env\n"},
      {"runner: docker\nimage: ''\n", {}, "error: ci: docker image not set in ci.env\n"},
      {"runner: local\n", {"--docker"}, "error: ci: docker image not set in ci.env\n"},
      {"runner: local\n",
       {"123e4567-e89b-42d3-a456-426614174000"},
       "error: pr 123e4567-e89b-42d3-a456-426614174000: not found\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_step(dir, "a", "#!/bin/sh\necho ran > ran\n");
    if (c.env == "DIR") {
      fs::create_directories(dir.path() / ".brelt/ci/ci.env");
    } else {
      dir.write(".brelt/ci/ci.env", c.env);
    }
    std::vector<std::string> args = {"ci", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(run_kelvo(dir.path(), args), 1, "", c.err, c.env.substr(0, 40));
    EXPECT_FALSE(dir.exists(".brelt/ci/runs")) << c.env.substr(0, 40);
    EXPECT_FALSE(dir.exists("ran"));
  }
  TempDir none;
  expect_run(run_kelvo(none.path(), {"ci", "run"}), 1, "", "error: ci steps: not found\n",
             "no steps");
  EXPECT_FALSE(none.exists(".brelt"));
}

TEST(CiRun, PullRequestCiField) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  for (const bool fails : {false, true}) {
    TempDir dir;
    Pr pr;
    pr.id = id;
    pr.title = "t";
    pr.state = "open";
    pr.base = "main";
    pr.head = "feature";
    pr.created = "2026-12-11T01:44:25.123457001Z";
    ASSERT_TRUE(write_pr_file(dir.path() / ".brelt", "prs/" + id + "/pr.md", pr, "body\n").ok());
    write_step(dir, "a",
               "#!/bin/sh\ngrep '^ci:' .brelt/prs/" + id + "/pr.md\n" + (fails ? "exit 1\n" : ""));
    const RunResult r = run_kelvo(dir.path(), {"ci", "run", id});
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), 1u);
    const std::string verdict = fails ? "fail" : "pass";
    expect_run(r, fails ? 1 : 0, runs[0] + " " + verdict + "\n",
               fails ? "error: ci run " + runs[0] + ": fail\n" : "", verdict);
    EXPECT_EQ(log_of(dir, runs[0], "a"), "ci: running\n");
    auto loaded = read_pr_file(dir.path() / ".brelt", "prs/" + id + "/pr.md");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->record.ci, verdict);
    EXPECT_TRUE(loaded->record.updated.has_value());
    EXPECT_EQ(loaded->record.state, "open");
    EXPECT_EQ(loaded->body, "body\n");
  }
}

// What a step starts in the background runs on while the run goes on, so that a later step
// can use it, and is gone once the run has ended, passing or failing: also a child that left
// the step's group for a session of its own, and a grandchild whose parent has gone.
TEST(CiRun, NothingAStepStartsOutlivesTheRun) {
  for (const bool fails : {false, true}) {
    TempDir dir;
    const std::string procs = (dir.path() / "procs").string();
    write_step(dir, "a_start", "#!/bin/sh\n" + leave_processes(procs));
    write_step(dir, "b_use",
               "#!/bin/sh\nwhile read pid start; do\n"
               "  [ \"$(cut -d' ' -f22 /proc/$pid/stat)\" = \"$start\" ] && echo running\n"
               "done < " +
                   procs + "\n" + (fails ? "exit 1\n" : ""));
    const RunResult r = run_kelvo(dir.path(), {"ci", "run"});
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), 1u);
    const std::string verdict = fails ? "fail" : "pass";
    expect_run(r, fails ? 1 : 0, runs[0] + " " + verdict + "\n",
               fails ? "error: ci run " + runs[0] + ": fail\n" : "", verdict);
    const auto recorded = recorded_processes(dir.read("procs"));
    ASSERT_EQ(recorded.size(), 3u) << verdict;
    EXPECT_EQ(log_of(dir, runs[0], "b_use"), "running\nrunning\nrunning\n") << verdict;
    EXPECT_EQ(running_of(recorded), "") << verdict;
    EXPECT_FALSE(fs::exists(procs + ".late")) << verdict;
  }
}

// A step that waits until the test lets it go, the first time it runs only; it says it is
// ready once the runner has recorded it in the marker.
const char* const kHoldOnce =
    "#!/bin/sh\nif mkdir held 2>/dev/null; then\n"
    "  while ! grep -q step= .brelt/ci/runs/.current; do sleep 0.01; done\n  : > ready\n"
    "  while [ ! -e go ]; do sleep 0.02; done\nfi\n";

// While a run goes on, another is refused before it writes anything, by name and process
// id; once it has ended, the next one runs, also over a marker its runner left behind.
TEST(CiRun, OneRunAtATime) {
  TempDir dir;
  write_step(dir, "a", kHoldOnce);
  RunSpec spec;
  spec.argv = {kelvo_binary(), "ci", "run"};
  spec.cwd = dir.path().string();
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  Process first;
  ASSERT_TRUE(first.start(spec).ok());
  ASSERT_TRUE(eventually([&] { return dir.exists("ready"); }));
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string marker = dir.read(".brelt/ci/runs/.current");
  const std::string refused =
      "error: ci: run " + runs[0] + " is running (pid " + std::to_string(first.pid()) + ")\n";
  expect_run(run_kelvo(dir.path(), {"ci", "run"}), 1, "", refused, "second run");
  expect_run(run_kelvo(dir.path(), {"ci", "rerun", runs[0]}), 1, "", refused, "rerun");
  expect_run(run_kelvo(dir.path(), {"ci", "run", "--json"}), 1, "", refused, "json");
  EXPECT_EQ(run_names(dir), runs);
  EXPECT_EQ(dir.read(".brelt/ci/runs/.current"), marker);

  dir.write("go", "");
  auto ended = first.wait();
  ASSERT_TRUE(ended.ok());
  expect_run(RunResult{ended->status.code, ended->out, ended->err}, 0, runs[0] + " pass\n", "",
             "first run");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
  // The first run's marker again, now naming a process that is gone: no run is going on.
  dir.write(".brelt/ci/runs/.current", marker);
  const RunResult next = run_kelvo(dir.path(), {"ci", "run"});
  const auto after = run_names(dir);
  ASSERT_EQ(after.size(), 2u);
  expect_run(next, 0, after[1] + " pass\n", "", "after a stale marker");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
}

// Runs started at the same moment take turns at the marker: one runs, the others are
// refused naming it.
TEST(CiRun, RunsStartedTogetherTakeTurns) {
  TempDir dir;
  write_step(dir, "a", kHoldOnce);
  constexpr int kRuns = 6;
  std::vector<RunResult> results(kRuns);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      results[i] = run_kelvo(dir.path(), {"ci", "run"});
      ++finished;
    });
  }
  const bool held = eventually([&] { return dir.exists("ready") && finished == kRuns - 1; });
  const std::string marker = dir.read(".brelt/ci/runs/.current");
  dir.write("go", "");
  for (auto& t : threads) t.join();
  ASSERT_TRUE(held);
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string pid =
      marker.substr(runs[0].size() + 1, marker.find(" runner=") - runs[0].size() - 1);
  int passed = 0;
  for (const RunResult& r : results) {
    if (r.code == 0) {
      ++passed;
      expect_run(r, 0, runs[0] + " pass\n", "", "the run");
    } else {
      expect_run(r, 1, "", "error: ci: run " + runs[0] + " is running (pid " + pid + ")\n",
                 "refused");
    }
  }
  EXPECT_EQ(passed, 1);
}

TEST(CiRun, JsonOutput) {
  TempDir dir;
  write_step(dir, "a", "#!/bin/sh\n");
  RunResult r = run_kelvo(dir.path(), {"ci", "run", "--json"});
  auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  std::smatch created;
  const std::string summary = summary_of(dir, runs[0]);
  ASSERT_TRUE(std::regex_search(summary, created, std::regex("created: (.*)\n")));
  expect_run(r, 0,
             "{\"run\":\"" + runs[0] + "\",\"verdict\":\"pass\",\"created\":\"" + created[1].str() +
                 "\"}\n",
             "", "json");
  expect_run(run_kelvo(dir.path(), {"ci", "run", "--json", "--jq", ".verdict"}), 0, "\"pass\"\n",
             "", "jq");
  write_step(dir, "b", "#!/bin/sh\nexit 4\n");
  r = run_kelvo(dir.path(), {"ci", "run", "--json", "--jq", ".verdict"});
  runs = run_names(dir);
  expect_run(r, 1, "\"fail\"\n", "error: ci run " + runs.back() + ": fail\n", "failing json");
}

void write_summary(const TempDir& dir, const std::string& name, const std::string& run,
                   const std::string& verdict) {
  dir.write(".brelt/ci/runs/" + name + "/summary.md",
            "---\nrun: " + run + "\nverdict: " + verdict +
                "\ncreated: 2026-12-11T01:44:25.123457001Z\nsteps: []\n---\n" + verdict + ".\n");
}

TEST(CiInspect, ListNewestFirstSkippingBrokenRuns) {
  TempDir dir;
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, "", "", "no runs");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json"}), 0, "[]\n", "", "no runs json");
  const std::string a = "2026-12-11T01-44-25.123456789Z";
  write_summary(dir, a, "first", "pass");
  write_summary(dir, a + "-1", "second-run", "fail");
  write_summary(dir, ".old", "old", "pass");
  write_summary(dir, "weird", "weird", "exploded");
  dir.write(".brelt/ci/runs/torn/summary.md", "---\nrun: torn\nverdict: pa");
  dir.write(".brelt/ci/runs/nosummary/steps/a.log", "x");
  dir.write(".brelt/ci/runs/afile", "x");
  fs::create_directory_symlink(dir.path() / ".brelt/ci/runs" / a,
                               dir.path() / ".brelt/ci/runs/zlink");
  dir.write(".brelt/ci/runs/future/summary.md",
            "---\nrun: future\nverdict: cancelled\ncreated: 2026-12-11T01:44:25.123457001Z\n"
            "steps:\n  - name: a\n    exit: 0\nschema: v0\nextra: 1\n---\n");
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0,
             "future      cancelled\nsecond-run  fail\nfirst       pass\n",
             "warning: summary.md: older schema `v0`, continuing\n", "list");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json"}), 0,
             "{\"run\":\"future\",\"verdict\":\"cancelled\",\"created\":\"2026-12-11T01:44:25."
             "123457001Z\"}\n"
             "{\"run\":\"second-run\",\"verdict\":\"fail\",\"created\":\"2026-12-11T01:44:25."
             "123457001Z\"}\n"
             "{\"run\":\"first\",\"verdict\":\"pass\",\"created\":\"2026-12-11T01:44:25."
             "123457001Z\"}\n",
             "warning: summary.md: older schema `v0`, continuing\n", "list json");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json", "--jq", ".run"}), 0,
             "\"future\"\n\"second-run\"\n\"first\"\n",
             "warning: summary.md: older schema `v0`, continuing\n", "list jq");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "x"}), 2, "",
             "usage: kelvo ci list (try: kelvo ci list --help)\n", "positional");
}

// Links and odd files where summaries should be: nothing is read outside the data root, a
// named pipe does not hang the listing, and many runs list as one after another would.
TEST(CiInspect, ListThroughLinksAndOddFiles) {
  TempDir dir;
  TempDir outside;
  write_summary(outside, "elsewhere", "elsewhere", "pass");
  for (int i = 0; i < 40; ++i) {
    const std::string name = "r" + std::to_string(100 + i);
    write_summary(dir, name, name, i % 2 == 0 ? "pass" : "fail");
  }
  dir.write(".brelt/ci/runs/r120/summary.md",
            "---\nrun: r120\nverdict: pass\ncreated: 2026-12-11T01:44:25.123457001Z\n"
            "steps: []\nschema: v0\n---\n");
  fs::create_directories(dir.path() / ".brelt/ci/runs/linked");
  fs::create_symlink("../r100/summary.md", dir.path() / ".brelt/ci/runs/linked/summary.md");
  fs::create_directories(dir.path() / ".brelt/ci/runs/escapes");
  fs::create_symlink(outside.path() / ".brelt/ci/runs/elsewhere/summary.md",
                     dir.path() / ".brelt/ci/runs/escapes/summary.md");
  fs::create_directories(dir.path() / ".brelt/ci/runs/pipe");
  ASSERT_EQ(::mkfifo((dir.path() / ".brelt/ci/runs/pipe/summary.md").c_str(), 0644), 0);
  fs::create_directories(dir.path() / ".brelt/ci/runs/dir/summary.md");
  std::string want;
  for (int i = 39; i >= 0; --i) {
    want += "r" + std::to_string(100 + i) + "  " + (i % 2 == 0 ? "pass" : "fail") + "\n";
  }
  want += "r100  pass\n";  // the run directory named linked, whose summary is r100's
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, want,
             "warning: summary.md: older schema `v0`, continuing\n", "list");

  // A runs directory that is a link out of the data root lists nothing.
  TempDir planted;
  fs::create_directories(planted.path() / ".brelt/ci");
  fs::create_directory_symlink(outside.path() / ".brelt/ci/runs",
                               planted.path() / ".brelt/ci/runs");
  expect_run(run_kelvo(planted.path(), {"ci", "list"}), 0, "", "", "runs outside");
  expect_run(run_kelvo(planted.path(), {"ci", "list", "--json"}), 0, "[]\n", "", "runs outside");
  // ci run refuses to write through it.
  write_step(planted, "a", "#!/bin/sh\necho ran > ran\n");
  expect_run(run_kelvo(planted.path(), {"ci", "run"}), 1, "", "error: ci: io error\n",
             "run outside");
  EXPECT_EQ(run_names(outside), std::vector<std::string>{"elsewhere"});
  EXPECT_FALSE(planted.exists("ran"));
}

// A summary that is not UTF-8 is left out whether it is read directly or through a link; one
// in another form than the writer's, or with letters beyond ASCII, still lists.
TEST(CiInspect, ListLeavesOutSummariesThatAreNotUtf8) {
  TempDir dir;
  const std::string head = "---\nrun: R\nverdict: pass\ncreated: 2026-12-11T01:44:25Z\n";
  const auto summary = [&](const std::string& run, const std::string& rest) {
    std::string text = head;
    text.replace(text.find('R'), 1, run);
    return text + rest;
  };
  dir.write(".brelt/ci/runs/a-direct/summary.md", summary("direct", "steps: []\n---\nbad \xff\n"));
  dir.write(".brelt/bad.md", summary("linked", "steps: []\n---\nbad \xc3(\n"));
  fs::create_directories(dir.path() / ".brelt/ci/runs/b-linked");
  fs::create_symlink("../../../bad.md", dir.path() / ".brelt/ci/runs/b-linked/summary.md");
  dir.write(".brelt/ci/runs/c-name/summary.md",
            summary("name", "steps:\n  - name: \"\xff\"\n    exit: 0\n---\n"));
  dir.write(".brelt/ci/runs/d-letters/summary.md",
            summary("letters", "steps:\n  - name: \"é\"\n    exit: 0\n---\nfailed at é.\n"));
  dir.write(".brelt/ci/runs/e-comment/summary.md",
            summary("comment", "steps: [] # none\n---\npass.\n"));
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, "comment  pass\nletters  pass\n", "",
             "list");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json", "--jq", ".run"}), 0,
             "\"comment\"\n\"letters\"\n", "", "jq");
}

// Directory names order the list as text: bytes that are not UTF-8 read as U+FFFD, and names
// that read alike keep the order the directory lists them in.
TEST(CiInspect, ListOrdersNamesAsText) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"y", "y1"}, {"zz", "zz1"}, {"z\xff", "a"}, {"z\xfe", "b"}, {"z\xef\xbf\xbd", "c"}};
  for (const auto& [name, run] : runs) write_summary(dir, name, run, "pass");
  // The three names that read as "z\uFFFD" come first, in listing order.
  std::string want;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/ci/runs")) {
    const std::string name = e.path().filename().string();
    for (const auto& [n, run] : runs) {
      if (n == name && n.front() == 'z' && n != "zz") want += run + "    pass\n";
    }
  }
  want += "zz1  pass\ny1   pass\n";
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, want, "", "list");
}

// Hundreds of runs are loaded on several threads: the order, the runs left out and the
// warnings, which come in listing order, are those of one load after another.
TEST(CiInspect, ListManyRunsAsOneLoadAfterAnother) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 700; ++i) {
    const std::string name = "r" + std::to_string(1000 + i);
    names.push_back(name);
    if (i % 97 == 0) {
      dir.write(".brelt/ci/runs/" + name + "/summary.md", "---\nrun: " + name + "\n");
    } else if (i % 31 == 0) {
      dir.write(".brelt/ci/runs/" + name + "/summary.md",
                "---\nrun: " + name + "\nverdict: pass\ncreated: 2026-12-11T01:44:25Z\nschema: v" +
                    std::to_string(i) + "\n---\n");
    } else {
      write_summary(dir, name, name, i % 3 == 0 ? "fail" : "pass");
    }
  }
  std::string err;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/ci/runs")) {
    const int i = std::stoi(e.path().filename().string().substr(1)) - 1000;
    if (i % 97 != 0 && i % 31 == 0) {
      err += "warning: summary.md: older schema `v" + std::to_string(i) + "`, continuing\n";
    }
  }
  std::string out, json;
  for (int i = 699; i >= 0; --i) {
    if (i % 97 == 0) continue;
    const std::string verdict = i % 31 != 0 && i % 3 == 0 ? "fail" : "pass";
    out += names[i] + "  " + verdict + "\n";
    json += "{\"run\":\"" + names[i] + "\",\"verdict\":\"" + verdict + "\",\"created\":\"" +
            (i % 31 == 0 ? "2026-12-11T01:44:25Z" : "2026-12-11T01:44:25.123457001Z") + "\"}\n";
  }
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, out, err, "list");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json"}), 0, json, err, "json");
}

TEST(CiInspect, ViewAndLog) {
  TempDir dir;
  const std::string run = "2026-12-11T01-44-25.123456789Z";
  dir.write(".brelt/ci/runs/" + run + "/summary.md", "anything at all, unparsed");
  dir.write(".brelt/ci/runs/" + run + "/steps/a.sh.log", "A1\nA2\n");
  dir.write(".brelt/ci/runs/" + run + "/steps/b.sh.log", "B\xff");
  dir.write(".brelt/ci/runs/" + run + "/steps/notes.txt", "");
  dir.write(".brelt/ci/runs/" + run + "/steps/.hidden", "h\n");
  dir.write(".brelt/ci/runs/" + run + "/steps/big.log", std::string(300000, 'x') + "\n");
  fs::create_directories(dir.path() / ".brelt/ci/runs" / run / "steps/sub.log");
  fs::create_symlink("a.sh.log", dir.path() / ".brelt/ci/runs" / run / "steps/link.log");
  dir.write(".brelt/ci/runs/bare/summary.md", "---\n");
  dir.write(".brelt/ci/runs/latin/summary.md", "caf\xe9\n");

  expect_run(run_kelvo(dir.path(), {"ci", "view", run}), 0, "anything at all, unparsed\n", "",
             "view adds a line break");
  expect_run(run_kelvo(dir.path(), {"ci", "view", run + "\n"}), 0, "anything at all, unparsed\n",
             "", "view clipped");
  expect_run(run_kelvo(dir.path(), {"ci", "view", "bare"}), 0, "---\n", "", "view as is");
  expect_run(run_kelvo(dir.path(), {"ci", "view", "latin"}), 1, "", "error: ci latin: not utf-8\n",
             "view latin");
  expect_run(run_kelvo(dir.path(), {"ci", "view", "nope"}), 1, "", "error: ci nope: not found\n",
             "view missing");

  expect_run(run_kelvo(dir.path(), {"ci", "log", run, "a.sh"}), 0, "A1\nA2\n", "", "log one");
  expect_run(run_kelvo(dir.path(), {"ci", "log", run, "b.sh"}), 0, "B\xEF\xBF\xBD\n", "",
             "log lossy");
  expect_run(run_kelvo(dir.path(), {"ci", "log", run, "a.sh.log"}), 1, "",
             "error: ci " + run + " a.sh.log: not found\n", "log .log.log");
  expect_run(run_kelvo(dir.path(), {"ci", "log", run, "big"}), 1, "",
             "error: big.log: file over 256 KiB cap\n", "log over cap");
  expect_run(run_kelvo(dir.path(), {"ci", "log", "bare"}), 0, "", "", "log without steps");
  expect_run(run_kelvo(dir.path(), {"ci", "log", "nope"}), 1, "", "error: ci nope: not found\n",
             "log missing run");
  expect_run(run_kelvo(dir.path(), {"ci", "log", run}), 0,
             "== .hidden ==\nh\n== a.sh.log ==\nA1\nA2\n== b.sh.log ==\nB\xEF\xBF\xBD\n"
             "== big.log ==\n" +
                 std::string(300000, 'x') + "\n== notes.txt ==\n\n",
             "", "log all");
}

TEST(CiInspect, WordsThatCouldLeaveTheRunsDirectory) {
  TempDir dir;
  dir.write(".brelt/ci/runs/r/summary.md", "x\n");
  dir.write(".brelt/ci/x/summary.md", "outside\n");
  const std::string bad = "usage: bad id (try: kelvo ci VERB --help)\n";
  const std::vector<std::vector<std::string>> words = {{"../x"}, {"a/b"}, {"--", "-x"},
                                                       {"   "},  {".."},  {"a\\b"}};
  for (const auto& w : words) {
    for (const std::string verb : {"view", "log", "rerun"}) {
      std::vector<std::string> args = {"ci", verb};
      args.insert(args.end(), w.begin(), w.end());
      std::string want = bad;
      want.replace(want.find("VERB"), 4, verb);
      expect_run(run_kelvo(dir.path(), args), 2, "", want, verb + " " + w.back());
    }
    std::vector<std::string> args = {"ci", "log", "r"};
    args.insert(args.end(), w.begin(), w.end());
    expect_run(run_kelvo(dir.path(), args), 2, "", "usage: bad id (try: kelvo ci log --help)\n",
               "log step " + w.back());
  }
  EXPECT_EQ(run_names(dir), std::vector<std::string>{"r"});
}

TEST(CiInspect, RerunStartsAFreshRun) {
  TempDir dir;
  write_step(dir, "a", "#!/bin/sh\necho a\n");
  ASSERT_EQ(run_kelvo(dir.path(), {"ci", "run"}).code, 0);
  const std::string first = run_names(dir).front();
  const RunResult r = run_kelvo(dir.path(), {"ci", "rerun", first});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 2u);
  expect_run(r, 0, runs[1] + " pass\n", "", "rerun");
  expect_run(run_kelvo(dir.path(), {"ci", "rerun", "nope"}), 1, "", "error: ci nope: not found\n",
             "rerun missing");
  const RunResult again = run_kelvo(dir.path(), {"ci", "rerun", "--json", "--jq", ".verdict"});
  EXPECT_EQ(run_names(dir).size(), 3u);
  expect_run(again, 0, "\"pass\"\n", "", "rerun without a run");
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // A zombie has ended; only its parent has not reaped it yet.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(CiInspect, CancelWithMarkersThatNameNoRun) {
  TempDir dir;
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 1, "", "error: ci: no running run\n",
             "no marker");
  struct Case {
    std::string marker;
    int code;
    std::string out;
    std::string err;
  };
  const std::string run = "2026-12-11T01-44-25.123456789Z";
  const std::vector<Case> cases = {
      {" \t\n", 1, "", "error: ci: no running run\n"},
      {"\xff\xfe 12", 1, "", "error: ci: no running run\n"},
      {"../x 12", 2, "", "usage: bad id (try: kelvo ci cancel --help)\n"},
      {run, 0, run + " cancelled\n", ""},
      {run + " 0", 0, run + " cancelled\n", ""},
      {run + " -5", 0, run + " cancelled\n", ""},
      {run + " +12x", 0, run + " cancelled\n", ""},
      {run + " 99999999999", 0, run + " cancelled\n", ""},
      {"\xe3\x80\x80" + run + "\xc2\xa0" + "garbage words", 0, run + " cancelled\n", ""},
  };
  write_summary(dir, run, run, "pass");
  const std::string summary = summary_of(dir, run);
  // A directory or a named pipe in the marker's place is no marker, and does not hang.
  fs::create_directories(dir.path() / ".brelt/ci/runs/.current");
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 1, "", "error: ci: no running run\n",
             "marker directory");
  fs::remove(dir.path() / ".brelt/ci/runs/.current");
  ASSERT_EQ(::mkfifo((dir.path() / ".brelt/ci/runs/.current").c_str(), 0644), 0);
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 1, "", "error: ci: no running run\n",
             "marker pipe");
  fs::remove(dir.path() / ".brelt/ci/runs/.current");
  for (const auto& c : cases) {
    dir.write(".brelt/ci/runs/.current", c.marker);
    expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), c.code, c.out, c.err, c.marker);
    EXPECT_EQ(summary_of(dir, run), summary) << c.marker;
    EXPECT_EQ(dir.exists(".brelt/ci/runs/.current"), c.code != 0) << c.marker;
  }
}

TEST(CiInspect, CancelSignalsOnlyKelvo) {
  TempDir dir;
  const std::string run = "2026-12-11T01-44-25.123456789Z";
  const std::string running =
      "---\nrun: " + run +
      "\nverdict: running\ncreated: 2026-12-11T01:44:25.123457001Z\nsteps:\n"
      "  - name: a\n    exit: 0\n  - name: my step\n    exit: 1\n    duration_ms: 7\n"
      "---\nrunning: my step 1.\n";
  const std::string cancelled =
      "---\nrun: " + run +
      "\nverdict: cancelled\ncreated: 2026-12-11T01:44:25.123457001Z\nsteps:\n"
      "  - name: a\n    exit: 0\n    duration_ms: 0\n  - name: \"my step\"\n    exit: 1\n"
      "    duration_ms: 7\n---\ncancelled.\n";
  // Another program holding the recorded process id is left alone.
  RunSpec sleeper;
  sleeper.argv = {"sleep", "30"};
  Process other;
  ASSERT_TRUE(other.start(sleeper).ok());
  dir.write(".brelt/ci/runs/" + run + "/summary.md", running);
  dir.write(".brelt/ci/runs/.current", run + " +" + std::to_string(other.pid()));
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 0, run + " cancelled\n", "", "other");
  EXPECT_TRUE(process_alive(other.pid()));
  EXPECT_EQ(summary_of(dir, run), cancelled);
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
  ::kill(other.pid(), SIGKILL);
  (void)other.wait();

  // A stale marker: the process is gone; the summary is still marked.
  RunSpec quick;
  quick.argv = {"true"};
  Process gone;
  ASSERT_TRUE(gone.start(quick).ok());
  const pid_t gone_pid = gone.pid();
  (void)gone.wait();
  dir.write(".brelt/ci/runs/" + run + "/summary.md", running);
  dir.write(".brelt/ci/runs/.current", run + " " + std::to_string(gone_pid));
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 0, run + " cancelled\n", "", "stale");
  EXPECT_EQ(summary_of(dir, run), cancelled);

  // The rewrite fails: the error, the marker stays, nothing printed.
  dir.write(".brelt/ci/runs/" + run + "/summary.md", running);
  dir.write(".brelt/ci/runs/.current", run);
  fs::create_directories(dir.path() / ".brelt/ci/runs" / run / "summary.tmp/x");
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 1, "", "error: ci: io error\n", "io");
  EXPECT_TRUE(dir.exists(".brelt/ci/runs/.current"));
  EXPECT_EQ(summary_of(dir, run), running);
}

// The step of the cancel tests: it records itself and what it starts (a child in its group
// and, unless `setsid` is false, one that left the group for a session of its own), says it
// is ready once the runner has recorded it, and waits for a word from the test rather than
// for a fixed time, so that a slow machine cannot let it finish before the cancel arrives.
std::string waiting_step(bool setsid) {
  std::string script = "#!/bin/sh\n" + record_line("$$", "procs") +
                       "(while :; do sleep 0.05; done) &\n" + record_line("$!", "procs");
  if (setsid) script += "setsid sleep 300 &\n" + record_line("$!", "procs");
  script +=
      "while ! grep -q step= .brelt/ci/runs/.current; do sleep 0.01; done\n: > ready\n"
      "while [ ! -e go ]; do sleep 0.05; done\necho late > late.txt\n";
  return script;
}

// Starts `ci run` with the waiting step and waits until the step is ready.
void start_waiting_run(const TempDir& dir, Process& run, bool setsid) {
  write_step(dir, "a_slow", waiting_step(setsid));
  write_step(dir, "b_next", "#!/bin/sh\necho next > next.txt\n");
  RunSpec spec;
  spec.argv = {kelvo_binary(), "ci", "run"};
  spec.cwd = dir.path().string();
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  ASSERT_TRUE(run.start(spec).ok());
  ASSERT_TRUE(eventually([&] { return dir.exists("ready"); }));
}

// A real run cancelled while its step runs: the step, its child and the child that left its
// group are stopped with it and write nothing more; the summary reads cancelled and the
// marker is gone.
TEST(CiInspect, CancelStopsTheRunAndItsStep) {
  TempDir dir;
  Process run;
  start_waiting_run(dir, run, true);
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string marker = dir.read(".brelt/ci/runs/.current");
  EXPECT_EQ(marker.substr(0, marker.find(" runner=")), runs[0] + " " + std::to_string(run.pid()));
  const auto procs = recorded_processes(dir.read("procs"));
  ASSERT_EQ(procs.size(), 3u);
  ASSERT_EQ(running_of(procs), std::to_string(procs[0].pid) + " " + std::to_string(procs[1].pid) +
                                   " " + std::to_string(procs[2].pid) + " ");
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 0, runs[0] + " cancelled\n", "", "cancel");
  // The cancel returns once the runner has ended, and the runner once nothing of its step
  // is left.
  EXPECT_EQ(running_of(procs), "");
  auto ended = run.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->status.exited);
  EXPECT_EQ(ended->status.code, SIGTERM);
  EXPECT_FALSE(dir.exists("late.txt"));
  EXPECT_FALSE(dir.exists("next.txt"));
  EXPECT_EQ(masked(summary_of(dir, runs[0]), runs[0]),
            "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps: []\n---\ncancelled.\n");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
  // Nothing of the step's unfinished log is left.
  EXPECT_TRUE(fs::is_empty(dir.path() / ".brelt/ci/runs" / runs[0] / "steps"));
}

// A runner killed outright cannot stop its step: a later cancel does, by the step's group
// that the marker records, and marks the run cancelled.
TEST(CiInspect, CancelAfterTheRunnerWasKilledStopsItsStep) {
  TempDir dir;
  Process run;
  start_waiting_run(dir, run, false);
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const auto procs = recorded_processes(dir.read("procs"));
  ASSERT_EQ(procs.size(), 2u);
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  auto ended = run.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->status.code, SIGKILL);
  // The step and its child run on without their runner.
  EXPECT_EQ(running_of(procs),
            std::to_string(procs[0].pid) + " " + std::to_string(procs[1].pid) + " ");
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 0, runs[0] + " cancelled\n", "", "cancel");
  // Killed by the cancel; they are gone once whoever adopted them has reaped them.
  EXPECT_TRUE(eventually([&] { return running_of(procs).empty(); })) << running_of(procs);
  EXPECT_FALSE(dir.exists("late.txt"));
  EXPECT_EQ(masked(summary_of(dir, runs[0]), runs[0]),
            "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps: []\n---\ncancelled.\n");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
}

// A copy of a repository taken while a run goes on holds a copy of its marker: a cancel in
// the copy marks the copy's run cancelled but stops nothing of the original run, and a run in
// the copy is not held up by it.
TEST(CiInspect, ACopiedMarkerStopsNothingOfTheOriginal) {
  TempDir original;
  Process run;
  start_waiting_run(original, run, false);
  const auto runs = run_names(original);
  ASSERT_EQ(runs.size(), 1u);
  const auto procs = recorded_processes(original.read("procs"));
  ASSERT_EQ(procs.size(), 2u);
  TempDir copy;
  const std::string summary = ".brelt/ci/runs/" + runs[0] + "/summary.md";
  copy.write(summary, original.read(summary));
  copy.write(".brelt/ci/runs/.current", original.read(".brelt/ci/runs/.current"));
  write_step(copy, "a", "#!/bin/sh\n");
  expect_run(run_kelvo(copy.path(), {"ci", "cancel"}), 0, runs[0] + " cancelled\n", "",
             "cancel in the copy");
  EXPECT_EQ(masked(copy.read(summary), runs[0]),
            "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps: []\n---\ncancelled.\n");
  EXPECT_EQ(running_of(procs),
            std::to_string(procs[0].pid) + " " + std::to_string(procs[1].pid) + " ");
  copy.write(".brelt/ci/runs/.current", original.read(".brelt/ci/runs/.current"));
  const RunResult in_copy = run_kelvo(copy.path(), {"ci", "run"});
  const auto copy_runs = run_names(copy);
  ASSERT_EQ(copy_runs.size(), 2u);
  expect_run(in_copy, 0, copy_runs[1] + " pass\n", "", "run in the copy");
  original.write("go", "");
  auto ended = run.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->status.exited);
  EXPECT_EQ(ended->status.code, 0);
  EXPECT_EQ(masked(summary_of(original, runs[0]), runs[0]),
            "---\nrun: RUN\nverdict: pass\ncreated: C\nsteps:\n"
            "  - name: a_slow\n    exit: 0\n    duration_ms: D\n"
            "  - name: b_next\n    exit: 0\n    duration_ms: D\n---\npass.\n");
}

TEST(CiInspect, VerbHelp) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run",
       "kelvo ci run: scripts\nusage: kelvo ci run [--docker] [--continue-on-error] [pr]\n"
       "contract: kelvo --skill\n"},
      {"list", "kelvo ci list: runs\nusage: kelvo ci list\ncontract: kelvo --skill\n"},
      {"view", "kelvo ci view: summary\nusage: kelvo ci view <run>\ncontract: kelvo --skill\n"},
      {"log", "kelvo ci log: output\nusage: kelvo ci log <run> [step]\ncontract: kelvo --skill\n"},
      {"rerun", "kelvo ci rerun: retry\nusage: kelvo ci rerun [run]\ncontract: kelvo --skill\n"},
      {"cancel", "kelvo ci cancel: stop\nusage: kelvo ci cancel\ncontract: kelvo --skill\n"},
  };
  for (const auto& [verb, text] : cases) {
    expect_run(run_kelvo(dir.path(), {"ci", verb, "--help"}), 0, text, "", verb);
    expect_run(run_kelvo(dir.path(), {"ci", verb, "x", "-h"}), 0, text, "", verb + " -h");
  }
}

}  // namespace
}  // namespace kelvo::e2e
