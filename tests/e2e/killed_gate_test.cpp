// A full gate killed outright while one of its steps runs cannot stop the step: the next gate
// of either kind, or a ci cancel, does, by the record the gate kept of it. A record planted in
// the temporary directory cannot have an unrelated process killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ci_helpers.h"
#include "merge_fixture.h"

namespace kelvo::e2e {
namespace {

class KilledGate : public MergeGate {
 protected:
  void SetUp() override {
    MergeGate::SetUp();
    if (IsSkipped()) return;
    make_repo();
    branch_with("feat2", "g.txt", "g\n");
    branch_with("feat3", "h.txt", "h\n");
  }

  void TearDown() override {
    // Whatever a failing check left running goes with the test.
    for (const Recorded& p : left_) {
      if (still_running(p)) ::kill(p.pid, SIGKILL);
    }
  }

  // The environment of every gate run: TMPDIR in the test directory, git's settings out of
  // reach.
  std::vector<std::pair<std::string, std::string>> gate_env() const {
    return {{"TMPDIR", tmp().string()},
            {"HOME", (dir.path() / "home").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "home").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
  }

  RunResult run(const std::vector<std::string>& args) const {
    RunOptions opts;
    opts.env = gate_env();
    return run_kelvo(dir.path(), args, opts);
  }

  // Starts `kelvo merge feat` with a step that holds while .hold lies beside it: it records
  // itself and a child in its group, says it is ready and waits. Once it is ready the gate is
  // killed outright; what the step recorded is returned with the gate's process id.
  // `env` is added to the killed gate's environment.
  std::vector<Recorded> kill_gate_in_step(
      pid_t& gate, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const std::string procs = (dir.path() / "procs").string();
    const std::string ready = (dir.path() / "ready").string();
    fs::remove(procs);
    fs::remove(ready);
    step("10-hold", "#!/bin/sh\n[ -e \"$(dirname \"$0\")/.hold\" ] || exit 0\n" +
                        record_line("$$", procs) + "sleep 1000 &\n" + record_line("$!", procs) +
                        ": > " + ready + "\nwait\n");
    dir.write(".brelt/ci/steps/.hold", "");
    RunSpec spec = kelvo_spec(dir.path(), {"merge", "feat"});
    spec.env = gate_env();
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    Process merge;
    EXPECT_TRUE(merge.start(spec).ok());
    gate = merge.pid();
    EXPECT_TRUE(wait_for_file(ready));
    const std::vector<Recorded> recorded = recorded_processes(dir.read("procs"));
    left_.insert(left_.end(), recorded.begin(), recorded.end());
    EXPECT_EQ(::kill(gate, SIGKILL), 0);
    auto ended = merge.wait();
    EXPECT_TRUE(ended.ok());
    fs::remove(dir.path() / ".brelt/ci/steps/.hold");
    return recorded;
  }

  std::vector<Recorded> left_;
};

TEST_F(KilledGate, TheNextGateOrACancelStopsTheStepItLeft) {
  auto created = run({"pr", "create", "--base", "main", "--head", "feat3"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string pr = created.out.substr(0, created.out.size() - 1);
  for (const AfterKilledGate& c : commands_after_a_killed_gate(pr)) {
    const std::string what = args_label(c.next);
    pid_t gate = 0;
    const std::vector<Recorded> step = kill_gate_in_step(gate);
    ASSERT_EQ(step.size(), 2u) << what;
    // The step and its child run on without their gate, which left its worktree and the
    // record of its step.
    EXPECT_EQ(running_of(step), pids_of(step)) << what;
    const std::string p = std::to_string(gate);
    EXPECT_EQ(names_in(tmp()), (std::vector<std::string>{"kelvo-merge-step-" + p + "-2",
                                                         "kelvo-merge-wt-" + p + "-0"}))
        << what;
    RunResult next = run(c.next);
    std::string out = c.out;
    if (out == "merged ID\n" && next.out.size() == 44)
      out = "merged " + next.out.substr(7, 36) + "\n";
    expect_run(next, c.code, out, c.err, what);
    EXPECT_TRUE(eventually([&] { return running_of(step).empty(); })) << what << running_of(step);
    expect_no_scratch();
  }
  EXPECT_EQ(run({"pr", "list"}).out, "1  merged  feat3\n");
}

// What an earlier step started in the background outlives that step, and the gate killed
// outright in a later step: the next gate of either kind, or a cancel, stops it with the
// step the gate was running. The gate's processes carry the test's mark, LEFT_MARK.
TEST_F(KilledGate, TheNextGateOrACancelStopsWhatEarlierStepsLeft) {
  auto created = run({"pr", "create", "--base", "main", "--head", "feat3"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string pr = created.out.substr(0, created.out.size() - 1);
  step("05-leave", "#!/bin/sh\n[ -e \"$(dirname \"$0\")/.hold\" ] || exit 0\nsleep 300 &\n");
  int round = 0;
  for (const AfterKilledGate& c : commands_after_a_killed_gate(pr)) {
    const std::string what = args_label(c.next);
    const std::string value = "gate-" + std::to_string(::getpid()) + "-" + std::to_string(round++);
    const std::string mark = "LEFT_MARK=" + value;
    pid_t gate = 0;
    const std::vector<Recorded> step = kill_gate_in_step(gate, {{"LEFT_MARK", value}});
    ASSERT_EQ(step.size(), 2u) << what;
    // The sleep of the first step, the second step and its child.
    ASSERT_EQ(count_of(processes_with(mark)), 3u) << what << processes_with(mark);
    RunResult next = run(c.next);
    std::string out = c.out;
    if (out == "merged ID\n" && next.out.size() == 44)
      out = "merged " + next.out.substr(7, 36) + "\n";
    expect_run(next, c.code, out, c.err, what);
    // Stopped before the command ended.
    EXPECT_EQ(processes_with(mark), "") << what;
    kill_processes(processes_with(mark));
    expect_no_scratch();
  }
}

// A process that a record names by its stamp alone, or by a container it is no client of, is
// not the gate's step: a planted record of a gate that is gone gets nothing killed, and is
// removed with the gate's worktree. A record that a live gate holds is left alone, worktree
// and all, and no process that carries the mark it names is killed.
TEST_F(KilledGate, APlantedRecordKillsNothing) {
  // A process of the user working in the repository, leading a group of its own.
  const Bystander other(dir.path());
  ASSERT_TRUE(other.started());
  const auto stamp = ProcessStamp::of(other.pid());
  ASSERT_TRUE(stamp.has_value());
  left_.push_back({other.pid(), stamp->start_time});
  // A gate that is gone: a process that has ended.
  RunSpec quick;
  quick.argv = {"true"};
  Process ended;
  ASSERT_TRUE(ended.start(quick).ok());
  const std::string gone = std::to_string(ended.pid());
  ASSERT_TRUE(ended.wait().ok());
  const std::string wt = "kelvo-merge-wt-" + gone + "-0";
  const std::string record = "kelvo-merge-step-" + gone + "-1";
  struct Case {
    std::string text;
    bool held;
  };
  const std::vector<Case> cases = {
      {"worktree=" + wt + "\nstep=" + stamp->text() + "\n", false},
      {"worktree=" + wt + "\ncontainer=kelvo-ci-x\nstep=" + stamp->text() + "\n", false},
      // A record that a live gate holds names what is that gate's, its mark included.
      {"worktree=" + wt + "\nmark=planted-mark-0002\nstep=" + stamp->text() + "\n", true},
  };
  const Bystander marked(dir.path(), {{"KELVO_MARK", "planted-mark-0002"}});
  ASSERT_TRUE(marked.started());
  const char* branches[] = {"feat", "feat2", "feat3"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    git({"worktree", "add", "-q", "--detach", (tmp() / wt).string(), "main"});
    dir.write("tmp/" + record, c.text);
    std::optional<UniqueFd> lock;
    if (c.held) {
      lock.emplace(::open((tmp() / record).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(lock->get(), LOCK_EX), 0);
    }
    RunResult next = run({"merge", branches[i]});
    expect_run(next, 0, next.out.size() == 44 ? "merged " + next.out.substr(7, 36) + "\n" : "?", "",
               c.text);
    EXPECT_TRUE(still_running(left_.back())) << c.text;
    EXPECT_TRUE(marked.alive()) << c.text;
    if (c.held) {
      EXPECT_EQ(names_in(tmp()), (std::vector<std::string>{record, wt})) << c.text;
      lock.reset();
      git({"worktree", "remove", "--force", (tmp() / wt).string()});
      fs::remove(tmp() / record);
    }
    expect_no_scratch();
  }
}

}  // namespace
}  // namespace kelvo::e2e
