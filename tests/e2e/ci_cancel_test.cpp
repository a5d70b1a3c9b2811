// ci cancel as a user meets it: markers that name no running run, the processes it may and
// may not signal, and real runs stopped with their steps. The markers that prove no run are
// also tried inside a pid namespace of its own: there a signal to every process (kill -1) or
// to a reused id shows on the processes beside it, and the kernel can be made to hand out a
// chosen id again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "ci_helpers.h"
#include "core/record_files.h"
#include "io_fault_env.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

// Whether `unshare` can give a shell a pid namespace with its own /proc here.
bool pid_namespaces_work() {
  RunSpec spec;
  spec.argv = {"unshare",
               "--pid",
               "--fork",
               "--mount-proc",
               "sh",
               "-c",
               "echo $$ > /proc/sys/kernel/ns_last_pid"};
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  auto ran = run_process(spec);
  return ran && ran->status.success();
}

// Each row writes a running summary and a marker, runs `ci cancel` and prints its exit code,
// its output and which of the two bystanders still run: a sleep, and a tail whose command
// line holds "kelvo" as an editor of kelvo.txt would. A bystander that did not survive a row
// is started again for the next.
constexpr const char* kScript = R"sh(
kelvo=$1
cd "$2" || exit 9
run=2026-12-11T01-44-25.123456789Z
mkdir -p .brelt/ci/runs/$run
boot=$(cat /proc/sys/kernel/random/boot_id)
start() { cut -d' ' -f22 /proc/$1/stat; }
running() { [ -e /proc/$1/stat ] && [ "$(cut -d' ' -f3 /proc/$1/stat)" != Z ]; }
: > kelvo.txt
sleep 1000 & sleeper=$!
tail -f kelvo.txt & editor=$!
row() {
  printf -- '---\nrun: %s\nverdict: running\ncreated: 2026-12-11T01:44:25.123457001Z\nsteps: []\n---\nrunning.\n' \
    "$run" > .brelt/ci/runs/$run/summary.md
  printf '%s' "$2" > .brelt/ci/runs/.current
  out=$("$kelvo" ci cancel 2>&1)
  code=$?
  alive=
  running $sleeper && alive="$alive sleeper"
  running $editor && alive="$alive editor"
  echo "$1: $code $out; $(grep verdict .brelt/ci/runs/$run/summary.md);$alive"
  # Each row starts with both bystanders running.
  running $sleeper || { sleep 1000 & sleeper=$!; }
  running $editor || { tail -f kelvo.txt & editor=$!; }
}
row "largest id" "$run 4294967295"
row "largest id, stamped" "$run 4294967295 runner=4294967295:1:$boot"
row "init" "$run 1 runner=1:$(start 1):$boot"
row "older kelvo naming the editor" "$run $editor"
row "sleeper, stamped" "$run $sleeper runner=$sleeper:$(start $sleeper):$boot"
row "editor, stamped" "$run $editor runner=$editor:$(start $editor):$boot"
# A run that is gone: its id is free, then handed to a new editor.
sleep 1000 & gone=$!
gone_start=$(start $gone)
{ kill $gone; wait $gone; } 2>/dev/null
row "gone" "$run $gone runner=$gone:$gone_start:$boot"
# The clock moves on past the gone process's start before its id is handed out again.
while [ "$(cut -d' ' -f22 /proc/self/stat)" = "$gone_start" ]; do :; done
echo $((gone - 1)) > /proc/sys/kernel/ns_last_pid
tail -f kelvo.txt & reused=$!
[ "$reused" = "$gone" ] || echo "id not reused: $reused for $gone"
editor=$reused
row "reused by an editor" "$run $gone runner=$gone:$gone_start:$boot"
row "reused, older kelvo" "$run $gone"
)sh";

TEST(CiCancelNamespace, MarkersThatProveNoRunSignalNothing) {
  if (!pid_namespaces_work()) {
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "unshare cannot make a pid namespace";
    GTEST_SKIP() << "unshare cannot make a pid namespace";
  }
  TempDir dir;
  RunSpec spec;
  spec.argv = {"unshare", "--pid", "--fork", "--mount-proc", "sh",
               "-c",      kScript, "sh",     kelvo_binary(), dir.path().string()};
  // Inside the namespace no process outside it can be seen, so every gate's scratch in a
  // shared temporary directory would look like a gone gate's: the cancels sweep this one.
  spec.env = {{"TMPDIR", dir.path().string()}};
  spec.in = StdinSpec::null();
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  ASSERT_TRUE(ran.ok());
  const std::string run = "2026-12-11T01-44-25.123456789Z";
  const std::string ok = ": 0 " + run + " cancelled; verdict: cancelled; sleeper editor\n";
  EXPECT_EQ(ran->out, "largest id" + ok + "largest id, stamped" + ok + "init" + ok +
                          "older kelvo naming the editor" + ok + "sleeper, stamped" + ok +
                          "editor, stamped" + ok + "gone" + ok + "reused by an editor" + ok +
                          "reused, older kelvo" + ok);
  EXPECT_EQ(ran->err, "");
  EXPECT_TRUE(ran->status.success());
}

bool process_alive(pid_t pid) {
  // A zombie has ended; only its parent has not reaped it yet.
  const auto stat = read_proc_stat(pid);
  return stat && stat->state != 'Z';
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

// A step stamp in the marker names a process by what anyone can read from /proc: a run that
// has ended stops nothing, and a running one stops no process that is not its step, even one
// that works in the repository and leads a group of its own. A mark is followed only for a
// runner proven gone: the marker of a runner that lives, but is no run of this repository,
// stops no process that carries its mark, neither through a cancel nor through the next run.
TEST(CiInspect, CancelKillsNoProcessAStampAloneNames) {
  TempDir dir;
  const Bystander other(dir.path());
  ASSERT_TRUE(other.started());
  const auto stamp = ProcessStamp::of(other.pid());
  ASSERT_TRUE(stamp.has_value());
  const Bystander marked(dir.path(), {{"KELVO_MARK", "planted-mark-0001"}});
  ASSERT_TRUE(marked.started());
  const std::string run = "2026-12-11T01-44-25.123456789Z";
  const std::string step = " step=" + stamp->text();
  const std::string live_runner =
      " " + std::to_string(other.pid()) + " runner=" + stamp->text() + " mark=planted-mark-0001";
  struct Case {
    std::string verdict;  // of the summary; empty: no summary
    std::string marker;
    std::string summary_after;  // the summary's verdict and body afterwards
  };
  const std::vector<Case> cases = {
      {"pass", run + " 4294967295" + step, "pass"},
      {"fail", run + step, "fail"},
      {"", run + " 4294967295" + step, ""},
      {"running", run + " 4294967295" + step, "cancelled"},
      {"running", run + " 4294967295" + step + " container=kelvo-ci-x", "cancelled"},
      {"running", run + live_runner, "cancelled"},
      {"running", run + live_runner + step, "cancelled"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.path() / ".brelt/ci/runs");
    if (!c.verdict.empty()) write_summary(dir, run, run, c.verdict);
    dir.write(".brelt/ci/runs/.current", c.marker);
    expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 0, run + " cancelled\n", "",
               c.verdict + ": " + c.marker);
    EXPECT_TRUE(other.alive()) << c.verdict << ": " << c.marker;
    EXPECT_TRUE(marked.alive()) << c.verdict << ": " << c.marker;
    EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
    if (c.verdict.empty()) {
      EXPECT_FALSE(dir.exists(".brelt/ci/runs/" + run + "/summary.md"));
    } else {
      const std::string& v = c.summary_after;
      EXPECT_EQ(summary_of(dir, run), "---\nrun: " + run + "\nverdict: " + v +
                                          "\ncreated: 2026-12-11T01:44:25.123457001Z\nsteps: "
                                          "[]\n---\n" +
                                          v + ".\n")
          << c.marker;
    }
  }
  // The next run leaves the run of such a marker as it is, and all its processes.
  fs::remove_all(dir.path() / ".brelt/ci/runs");
  write_summary(dir, run, run, "running");
  const std::string summary = summary_of(dir, run);
  dir.write(".brelt/ci/runs/.current", run + live_runner + step);
  write_step(dir, "a", "#!/bin/sh\n");
  const RunResult next = run_kelvo(dir.path(), {"ci", "run"});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 2u);
  expect_run(next, 0, runs[1] + " pass\n", "", "next run");
  EXPECT_TRUE(other.alive());
  EXPECT_TRUE(marked.alive());
  EXPECT_EQ(summary_of(dir, run), summary);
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

// A `ci run` held in the waiting step: its runner, the run's name and what the step recorded.
struct WaitingRun {
  Process runner;
  std::string name;
  std::vector<Recorded> procs;
};

// Starts `ci run` with the waiting step and waits until the step is ready.
void start_waiting_run(const TempDir& dir, WaitingRun& run, bool setsid) {
  write_step(dir, "a_slow", waiting_step(setsid));
  write_step(dir, "b_next", "#!/bin/sh\necho next > next.txt\n");
  ASSERT_TRUE(run.runner.start(kelvo_spec(dir.path(), {"ci", "run"})).ok());
  ASSERT_TRUE(wait_for_file(dir.path() / "ready"));
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  run.name = runs[0];
  run.procs = recorded_processes(dir.read("procs"));
  ASSERT_EQ(run.procs.size(), setsid ? 3u : 2u);
}

// A real run cancelled while its step runs: the step, its child and the child that left its
// group are stopped with it and write nothing more; the summary reads cancelled and the
// marker is gone.
TEST(CiInspect, CancelStopsTheRunAndItsStep) {
  TempDir dir;
  WaitingRun run;
  ASSERT_NO_FATAL_FAILURE(start_waiting_run(dir, run, true));
  const std::string marker = dir.read(".brelt/ci/runs/.current");
  EXPECT_EQ(marker.substr(0, marker.find(" runner=")),
            run.name + " " + std::to_string(run.runner.pid()));
  ASSERT_EQ(running_of(run.procs), pids_of(run.procs));
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 0, run.name + " cancelled\n", "", "cancel");
  // The cancel returns once the runner has ended, and the runner once nothing of its step
  // is left.
  EXPECT_EQ(running_of(run.procs), "");
  auto ended = run.runner.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->status.exited);
  EXPECT_EQ(ended->status.code, SIGTERM);
  EXPECT_FALSE(dir.exists("late.txt"));
  EXPECT_FALSE(dir.exists("next.txt"));
  EXPECT_EQ(masked(summary_of(dir, run.name), run.name),
            "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps: []\n---\ncancelled.\n");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
  // Nothing of the step's unfinished log is left.
  EXPECT_TRUE(fs::is_empty(dir.path() / ".brelt/ci/runs" / run.name / "steps"));
}

// A runner killed outright cannot stop its step: a later cancel does, by the step's group
// that the marker records, and marks the run cancelled.
TEST(CiInspect, CancelAfterTheRunnerWasKilledStopsItsStep) {
  TempDir dir;
  WaitingRun run;
  ASSERT_NO_FATAL_FAILURE(start_waiting_run(dir, run, false));
  ASSERT_EQ(::kill(run.runner.pid(), SIGKILL), 0);
  auto ended = run.runner.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->status.code, SIGKILL);
  // The step and its child run on without their runner.
  EXPECT_EQ(running_of(run.procs), pids_of(run.procs));
  expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 0, run.name + " cancelled\n", "", "cancel");
  // Killed by the cancel; they are gone once whoever adopted them has reaped them.
  EXPECT_TRUE(eventually([&] { return running_of(run.procs).empty(); })) << running_of(run.procs);
  EXPECT_FALSE(dir.exists("late.txt"));
  EXPECT_EQ(masked(summary_of(dir, run.name), run.name),
            "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps: []\n---\ncancelled.\n");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
}

// However a run of a pull request is stopped, the pull request's ci ends as the run's summary
// does, "cancelled", and no marker is left: by a cancel, by an ending signal (the runner ends
// its own records once its step is stopped), or by the command after a kill.
TEST(CiInspect, APullRequestsRunEndsCancelledHoweverItIsStopped) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  struct Case {
    std::string what;
    int sig;                        // sent to the runner; 0: none
    std::vector<std::string> next;  // run once the step is ready (and the runner signalled)
    std::string out;                // of `next`; RUN for the stopped run, NEW for a new one
    std::string body;               // of the stopped run's summary afterwards
  };
  const std::vector<Case> cases = {
      {"cancel", 0, {"ci", "cancel"}, "RUN cancelled\n", "cancelled.\n"},
      {"SIGTERM", SIGTERM, {}, "", "cancelled.\n"},
      {"SIGINT", SIGINT, {}, "", "cancelled.\n"},
      {"SIGHUP", SIGHUP, {}, "", "cancelled.\n"},
      {"SIGKILL, then cancel", SIGKILL, {"ci", "cancel"}, "RUN cancelled\n", "cancelled.\n"},
      {"SIGKILL, then a run", SIGKILL, {"ci", "run"}, "NEW pass\n", "interrupted.\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_open_pr(dir, id));
    write_step(dir, "a_first", "#!/bin/sh\n");
    // Held the first time it runs, once the runner has recorded it.
    write_step(dir, "b_hold",
               "#!/bin/sh\nmkdir held 2>/dev/null || exit 0\n"
               "while ! grep -q \"step=$$:\" .brelt/ci/runs/.current; do sleep 0.01; done\n"
               ": > ready\nwhile :; do sleep 0.05; done\n");
    RunSpec spec = kelvo_spec(dir.path(), {"ci", "run", id});
    spec.out = OutputSpec::capture();
    spec.err = OutputSpec::capture();
    Process runner;
    ASSERT_TRUE(start_with_signal(runner, spec, c.sig == 0 ? SIGTERM : c.sig, SIG_DFL)) << c.what;
    ASSERT_TRUE(wait_for_file(dir.path() / "ready")) << c.what;
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), 1u) << c.what;
    const std::string& run = runs[0];
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "ci"), "running") << c.what;
    if (c.sig != 0) {
      ASSERT_EQ(::kill(runner.pid(), c.sig), 0) << c.what;
      auto ended = runner.wait();
      ASSERT_TRUE(ended.ok()) << c.what;
      // Ended by the signal, once its records were ended, without a word.
      EXPECT_FALSE(ended->status.exited) << c.what;
      EXPECT_EQ(ended->status.code, c.sig) << c.what;
      EXPECT_EQ(ended->out + ended->err, "") << c.what;
    }
    if (!c.next.empty()) {
      const RunResult next = run_kelvo(dir.path(), c.next);
      const auto after = run_names(dir);
      std::string out = c.out;
      if (out.substr(0, 3) == "RUN") out.replace(0, 3, run);
      if (out.substr(0, 3) == "NEW" && after.size() == 2) out.replace(0, 3, after[1]);
      expect_run(next, 0, out, "", c.what);
    }
    if (c.sig == 0) {
      auto ended = runner.wait();
      ASSERT_TRUE(ended.ok()) << c.what;
      EXPECT_EQ(ended->status.code, SIGTERM) << c.what;
    }
    EXPECT_EQ(masked(summary_of(dir, run), run),
              "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps:\n"
              "  - name: a_first\n    exit: 0\n    duration_ms: D\n---\n" +
                  c.body)
        << c.what;
    EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current")) << c.what;
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "ci"), "cancelled") << c.what;
    expect_run(
        run_kelvo(dir.path(), {"pr", "list", "--json", "--jq", ".status + \" \" + .conclusion"}), 0,
        "\"completed cancelled\"\n", "", c.what + " pr list");
    expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 1, "", "error: ci: no running run\n",
               c.what + " cancel after");
  }
}

// Whether a run's runner lives is read from /proc. A cancel that cannot read it (no descriptor
// left, a failing device) cannot tell a live run from a gone one: it fails with the io error and
// changes nothing. A run that cannot tell whether the marker's run goes on, its marker or /proc
// unreadable, does not start over it. The run goes on untouched, with its step and what the step
// started, and ends as it would have.
TEST(CiInspect, ACancelThatCannotLookChangesNothing) {
  SKIP_WITHOUT_IO_FAULT();
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  struct Case {
    std::vector<std::string> args;
    IoFault fault;
  };
  // A run looks once as every sweep does, whether the runner is gone, then whether it runs.
  const std::vector<Case> cases = {
      {{"ci", "cancel"}, {"open /proc/#/stat", 1, "EMFILE"}},
      {{"ci", "cancel"}, {"open /proc/#/cmdline", 1, "EIO"}},
      {{"ci", "cancel"}, {"open /proc/#/stat", 2, "EIO"}},
      {{"ci", "cancel"}, {"open /proc/sys/kernel/random/boot_id", 1, "EMFILE"}},
      {{"ci", "run"}, {"open /proc/#/stat", 2, "EMFILE"}},
      {{"ci", "run"}, {"open /proc/#/cmdline", 1, "EIO"}},
      {{"ci", "run"}, {"open /proc/sys/kernel/random/boot_id", 2, "EIO"}},
      {{"ci", "run"}, {"open $BASE/.brelt/ci/runs/.current", 2, "EMFILE"}},
  };
  for (const Case& c : cases) {
    const std::string what = args_label(c.args) + ": " + c.fault.place + " " +
                             std::to_string(c.fault.time) + " " + c.fault.errno_name;
    TempDir dir;
    ASSERT_TRUE(write_open_pr(dir, id));
    // Held the first time it runs, once the runner has recorded it; a later run passes at once.
    write_step(dir, "a_hold",
               "#!/bin/sh\nmkdir held 2>/dev/null || exit 0\n" + record_line("$$", "procs") +
                   "(while :; do sleep 0.05; done) &\n" + record_line("$!", "procs") +
                   "while ! grep -q \"step=$$:\" .brelt/ci/runs/.current; do sleep 0.01; done\n"
                   ": > ready\nwhile [ ! -e go ]; do sleep 0.05; done\n");
    Process runner;
    ASSERT_TRUE(runner.start(kelvo_spec(dir.path(), {"ci", "run", id})).ok()) << what;
    ASSERT_TRUE(wait_for_file(dir.path() / "ready")) << what;
    const std::vector<Recorded> procs = recorded_processes(dir.read("procs"));
    ASSERT_EQ(procs.size(), 2u) << what;
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), 1u) << what;
    const std::string marker = dir.read(".brelt/ci/runs/.current");
    const std::string summary = summary_of(dir, runs[0]);

    RunOptions opts;
    opts.env = io_fault_env(dir.path(), c.fault);
    expect_run(run_kelvo(dir.path(), c.args, opts), 1, "", "error: ci: io error\n", what);
    EXPECT_EQ(dir.read(".brelt/ci/runs/.current"), marker) << what;
    EXPECT_EQ(summary_of(dir, runs[0]), summary) << what;
    EXPECT_EQ(run_names(dir), runs) << what;
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "ci"), "running") << what;
    EXPECT_EQ(running_of(procs), pids_of(procs)) << what;

    dir.write("go", "");
    auto ended = runner.wait();
    ASSERT_TRUE(ended.ok()) << what;
    EXPECT_TRUE(ended->status.exited) << what;
    EXPECT_EQ(ended->status.code, 0) << what;
    EXPECT_EQ(masked(summary_of(dir, runs[0]), runs[0]),
              "---\nrun: RUN\nverdict: pass\ncreated: C\nsteps:\n"
              "  - name: a_hold\n    exit: 0\n    duration_ms: D\n---\npass.\n")
        << what;
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "ci"), "pass") << what;
    EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current")) << what;
  }
}

// A copy of a repository taken while a run goes on holds a copy of its marker: a cancel in
// the copy marks the copy's run cancelled but stops nothing of the original run, and a run in
// the copy is not held up by it.
TEST(CiInspect, ACopiedMarkerStopsNothingOfTheOriginal) {
  TempDir original;
  WaitingRun run;
  ASSERT_NO_FATAL_FAILURE(start_waiting_run(original, run, false));
  TempDir copy;
  const std::string summary = ".brelt/ci/runs/" + run.name + "/summary.md";
  copy.write(summary, original.read(summary));
  copy.write(".brelt/ci/runs/.current", original.read(".brelt/ci/runs/.current"));
  write_step(copy, "a", "#!/bin/sh\n");
  expect_run(run_kelvo(copy.path(), {"ci", "cancel"}), 0, run.name + " cancelled\n", "",
             "cancel in the copy");
  EXPECT_EQ(masked(copy.read(summary), run.name),
            "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps: []\n---\ncancelled.\n");
  EXPECT_EQ(running_of(run.procs), pids_of(run.procs));
  copy.write(".brelt/ci/runs/.current", original.read(".brelt/ci/runs/.current"));
  const RunResult in_copy = run_kelvo(copy.path(), {"ci", "run"});
  const auto copy_runs = run_names(copy);
  ASSERT_EQ(copy_runs.size(), 2u);
  expect_run(in_copy, 0, copy_runs[1] + " pass\n", "", "run in the copy");
  original.write("go", "");
  auto ended = run.runner.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->status.exited);
  EXPECT_EQ(ended->status.code, 0);
  EXPECT_EQ(masked(summary_of(original, run.name), run.name),
            "---\nrun: RUN\nverdict: pass\ncreated: C\nsteps:\n"
            "  - name: a_slow\n    exit: 0\n    duration_ms: D\n"
            "  - name: b_next\n    exit: 0\n    duration_ms: D\n---\npass.\n");
}

}  // namespace
}  // namespace kelvo::e2e
