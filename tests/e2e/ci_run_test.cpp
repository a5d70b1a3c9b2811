// ci run as a user meets it: steps in byte order with their variables, logs, summaries after
// every step, the marker, the pull request's ci field, the run's failures and its settings'
// errors, one run at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "ci_helpers.h"
#include "core/record_files.h"
#include "io_fault_env.h"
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
// boot) that prove the runner and the step to a cancel, the mark the step carries, and the
// leader of every step's process group so far, the step before's included.
TEST(CiRun, SummaryAndMarkerWhileTheRunGoesOn) {
  TempDir dir;
  write_step(dir, "1_first",
             "#!/bin/sh\necho \"$$:$(cut -d' ' -f22 /proc/$$/stat):"
             "$(cat /proc/sys/kernel/random/boot_id)\" > first.stamp\n");
  // The runner records the step once it has started it: the step waits for that. Until then
  // the marker still names the step before, so the step looks for its own process id.
  write_step(dir, "2_look",
             "#!/bin/sh\ncat .brelt/ci/runs/*/summary.md\n"
             "i=0\nwhile ! grep -q \"step=$$:\" .brelt/ci/runs/.current && [ $i -lt 1000 ]; do\n"
             "  sleep 0.01; i=$((i+1))\ndone\n"
             "start() { cut -d' ' -f22 /proc/$1/stat; }\n"
             "boot=$(cat /proc/sys/kernel/random/boot_id)\n"
             "echo \"marker=$(cat .brelt/ci/runs/.current)\"\n"
             "echo \"ppid=$PPID runner=$PPID:$(start $PPID):$boot mark=$KELVO_MARK "
             "step=$$:$(start $$):$boot group=$(cat first.stamp) group=$$:$(start $$):$boot\"\n");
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
    ASSERT_TRUE(write_open_pr(dir, id));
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
  RunSpec spec = kelvo_spec(dir.path(), {"ci", "run"});
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  Process first;
  ASSERT_TRUE(first.start(spec).ok());
  ASSERT_TRUE(wait_for_file(dir.path() / "ready"));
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

// A run that fails on an error of the system (no descriptor left, the disk full while a log is
// written, at several sizes) ends as every run does: its summary and its pull request's ci read
// "fail", the body names the error, and the marker is gone. The error line and the exit code
// are the error's.
TEST(CiRun, ARunThatFailsOnAnErrorEndsItsRecords) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  struct Case {
    // The shell's limit before kelvo starts; SIGXFSZ ignored, so that a write beyond the file
    // size limit fails as on a full disk instead of ending kelvo.
    std::string limit;
    // Whether the run is the pull request's (with six descriptors its pull request could not
    // be set running: the run would fail before it starts).
    bool pr;
  };
  const std::vector<Case> cases = {
      {"ulimit -n 6", false},
      {"trap '' XFSZ; ulimit -f 1", true},
      {"trap '' XFSZ; ulimit -f 8", true},
      {"trap '' XFSZ; ulimit -f 64", true},
      {"trap '' XFSZ; ulimit -f 256", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_open_pr(dir, id));
    // Its log, both outputs together, is larger than any file the limits let through.
    write_step(dir, "a", "#!/bin/sh\nhead -c 300000 /dev/zero\nhead -c 300000 /dev/zero >&2\n");
    RunSpec spec;
    // Descriptors the test inherited (from ctest, say) are closed first: kelvo starts with its
    // three standard streams alone, whoever runs the test.
    spec.argv = {"sh",
                 "-c",
                 "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " + c.limit + " && exec \"$0\" \"$@\"",
                 kelvo_binary(),
                 "ci",
                 "run"};
    if (c.pr) spec.argv.push_back(id);
    spec.cwd = dir.path().string();
    spec.in = StdinSpec::null();
    spec.out = OutputSpec::capture();
    spec.err = OutputSpec::capture();
    auto ran = run_process(spec);
    ASSERT_TRUE(ran.ok()) << c.limit;
    expect_run(RunResult{ran->status.exited ? ran->status.code : -1, ran->out, ran->err}, 1, "",
               "error: ci: io error\n", c.limit);
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), 1u) << c.limit;
    EXPECT_EQ(masked(summary_of(dir, runs[0]), runs[0]),
              "---\nrun: RUN\nverdict: fail\ncreated: C\nsteps: []\n---\nerror: ci: io error.\n")
        << c.limit;
    EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current")) << c.limit;
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "ci"), c.pr ? "fail" : "null")
        << c.limit;
    expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, runs[0] + "  fail\n", "", c.limit);
  }
}

// A run whose pull request's ci cannot be set at its end (pr.md cannot be written) fails with that
// error and keeps its marker, which still names the run and the pull request: the next command
// that sweeps, or a cancel, ends the pull request as the run's summary ended. A run stopped by a
// signal keeps it alike, and its pull request ends cancelled.
TEST(CiRun, APullRequestWhoseCiCannotBeSetIsEndedByTheNextCommand) {
  SKIP_WITHOUT_IO_FAULT();
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  const std::string tmp = "$BASE/.brelt/prs/<id>/pr.tmp.#-#";
  struct Case {
    std::string step;
    int sig;        // sent to the runner once its step is ready; 0: none
    IoFault fault;  // the second write of pr.md: the first sets it running
    int code;
    std::string err;
    std::string summary;  // of the run, masked
    std::vector<std::string> next;
    std::string next_out;  // RUN for the run, NEW for a new one
    std::string ci;        // the pull request's afterwards
  };
  const std::string steps = "steps:\n  - name: a\n    exit: ";
  const std::string held =
      "#!/bin/sh\nwhile ! grep -q \"step=$$:\" .brelt/ci/runs/.current; do sleep 0.01; done\n"
      ": > ready\nwhile :; do sleep 0.05; done\n";
  const std::vector<Case> cases = {
      {"#!/bin/sh\n",
       0,
       {"create " + tmp, 2, "ENOSPC"},
       1,
       "error: pr.md: io error\n",
       "verdict: pass\ncreated: C\n" + steps + "0\n    duration_ms: D\n---\npass.\n",
       {"ci", "run"},
       "NEW pass\n",
       "pass"},
      {"#!/bin/sh\nexit 3\n",
       0,
       {"write " + tmp, 2, "EIO"},
       1,
       "error: pr.md: io error\n",
       "verdict: fail\ncreated: C\n" + steps + "3\n    duration_ms: D\n---\nfailed at a.\n",
       {"ci", "cancel"},
       "RUN cancelled\n",
       "fail"},
      {held,
       SIGTERM,
       {"rename " + tmp + " -> $BASE/.brelt/prs/<id>/pr.md", 2, "ENOSPC"},
       -1,
       "",
       "verdict: cancelled\ncreated: C\nsteps: []\n---\ncancelled.\n",
       {"ci", "cancel"},
       "RUN cancelled\n",
       "cancelled"},
  };
  for (const Case& c : cases) {
    const std::string what = c.fault.place + " " + c.fault.errno_name;
    TempDir dir;
    ASSERT_TRUE(write_open_pr(dir, id));
    write_step(dir, "a", c.step);
    RunSpec spec = kelvo_spec(dir.path(), {"ci", "run", id});
    const auto faulted = io_fault_env(dir.path(), c.fault);
    spec.env.insert(spec.env.end(), faulted.begin(), faulted.end());
    spec.out = OutputSpec::capture();
    spec.err = OutputSpec::capture();
    Process runner;
    ASSERT_TRUE(start_with_signal(runner, spec, SIGTERM, SIG_DFL)) << what;
    if (c.sig != 0) {
      ASSERT_TRUE(wait_for_file(dir.path() / "ready")) << what;
      ASSERT_EQ(::kill(runner.pid(), c.sig), 0) << what;
    }
    auto ended = runner.wait();
    ASSERT_TRUE(ended.ok()) << what;
    const int code = ended->status.exited ? ended->status.code : -ended->status.code;
    expect_run(RunResult{code, ended->out, ended->err}, c.sig != 0 ? -c.sig : c.code, "", c.err,
               what);
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), 1u) << what;
    const std::string run = runs[0];
    const std::string summary = summary_of(dir, run);
    EXPECT_EQ(masked(summary, run), "---\nrun: RUN\n" + c.summary) << what;
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "ci"), "running") << what;
    const std::string marker = dir.read(".brelt/ci/runs/.current");
    EXPECT_EQ(marker.substr(0, run.size() + 1), run + " ") << what << ": " << marker;
    EXPECT_NE(marker.find(" pr=" + id), std::string::npos) << what << ": " << marker;

    const RunResult next = run_kelvo(dir.path(), c.next);
    const auto after = run_names(dir);
    std::string out = c.next_out;
    if (out.substr(0, 3) == "RUN") out.replace(0, 3, run);
    if (out.substr(0, 3) == "NEW" && after.size() == 2) out.replace(0, 3, after[1]);
    expect_run(next, 0, out, "", what + " then " + args_label(c.next));
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "ci"), c.ci) << what;
    EXPECT_EQ(summary_of(dir, run), summary) << what;
    EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current")) << what;
  }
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

// A runner killed outright leaves its step running, and what an earlier step started in the
// background. The next run stops all of it before it starts, and ends the killed run's summary
// as interrupted with the steps it had recorded; a cancel stops it the same way. Each process
// of the killed run carries the test's mark, LEFT_MARK, in its environment.
TEST(CiRun, WhatAKilledRunLeftGoesWithTheNextRunOrACancel) {
  struct Case {
    std::vector<std::string> next;
    std::string body;  // of the killed run's summary afterwards
  };
  const std::vector<Case> cases = {
      {{"ci", "run"}, "interrupted.\n"},
      {{"ci", "cancel"}, "cancelled.\n"},
  };
  for (const Case& c : cases) {
    const std::string what = args_label(c.next);
    TempDir dir;
    // While `hold` is there, the first step leaves a sleep behind and the second sleeps once
    // the runner has recorded it.
    write_step(dir, "a_leave", "#!/bin/sh\n[ -e hold ] || exit 0\nsleep 300 &\n");
    write_step(dir, "b_hold",
               "#!/bin/sh\n[ -e hold ] || exit 0\n"
               "while ! grep -q \"step=$$:\" .brelt/ci/runs/.current; do sleep 0.01; done\n"
               ": > ready\nexec sleep 300\n");
    dir.write("hold", "");
    const std::string mark = "LEFT_MARK=" + dir.path().filename().string();
    RunSpec spec = kelvo_spec(dir.path(), {"ci", "run"});
    spec.env = {{"LEFT_MARK", dir.path().filename().string()}};
    Process runner;
    ASSERT_TRUE(runner.start(spec).ok()) << what;
    ASSERT_TRUE(wait_for_file(dir.path() / "ready")) << what;
    ASSERT_EQ(::kill(runner.pid(), SIGKILL), 0) << what;
    ASSERT_TRUE(runner.wait().ok()) << what;
    // Both sleeps run on without their runner.
    ASSERT_EQ(count_of(processes_with(mark)), 2u) << what << processes_with(mark);
    fs::remove(dir.path() / "hold");

    const RunResult next = run_kelvo(dir.path(), c.next);
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), c.next[1] == "run" ? 2u : 1u) << what;
    const std::string& killed = runs[0];
    expect_run(next, 0, c.next[1] == "run" ? runs[1] + " pass\n" : killed + " cancelled\n", "",
               what);
    // Stopped before the command ended.
    EXPECT_EQ(processes_with(mark), "") << what;
    kill_processes(processes_with(mark));
    EXPECT_EQ(masked(summary_of(dir, killed), killed),
              "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps:\n"
              "  - name: a_leave\n    exit: 0\n    duration_ms: D\n---\n" +
                  c.body)
        << what;
    const std::string listed = c.next[1] == "run" ? runs[1] + "  pass\n" + killed + "  cancelled\n"
                                                  : killed + "  cancelled\n";
    expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, listed, "", what + " list");
    expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 1, "", "error: ci: no running run\n",
               what + " cancel after");
    EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current")) << what;
  }
}

}  // namespace
}  // namespace kelvo::e2e
