// A merge gate killed in the middle leaves its scratch behind; the next gate of either kind
// clears it, so that the repository lists no stale worktree and the temporary directory
// empties again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "pr_fixture.h"

namespace kelvo::e2e {
namespace {

class GateScratch : public PrFixture {
 protected:
  void SetUp() override {
    PrFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir.path() / "home");
    // A git that stops at `git apply` until it is killed; every other command is the real one.
    dir.write("bin/git",
              "#!/bin/sh\n"
              "for a in \"$@\"; do\n"
              "  if [ \"$a\" = apply ]; then\n"
              "    echo $$ > \"$HOLD_MARK.part\" && mv \"$HOLD_MARK.part\" \"$HOLD_MARK\"\n"
              "    while :; do sleep 0.1; done\n"
              "  fi\n"
              "done\n"
              "exec " +
                  real_git() + " \"$@\"\n");
    ::chmod((dir.path() / "bin/git").c_str(), 0755);
    git({"init", "-q", "-b", "main"});
    dir.write("f.txt", "one\ntwo\n");
    dir.write("g.txt", "uno\ndos\n");
    git({"add", "f.txt", "g.txt"});
    git({"commit", "-q", "-m", "c1"});
    branch_with("feat", "f.txt", "one\nTWO\n");
    branch_with("feat2", "g.txt", "uno\nDOS\n");
    main_worktree_ = git_out({"worktree", "list", "--porcelain"});
  }

  void branch_with(const std::string& name, const std::string& file,
                   const std::string& bytes) const {
    git({"checkout", "-q", "-b", name, "main"});
    dir.write(file, bytes);
    git({"commit", "-q", "-am", name});
    git({"checkout", "-q", "main"});
  }

  // What every gate run gets: TMPDIR in the test directory, git's own settings out of reach.
  std::vector<std::pair<std::string, std::string>> gate_env() const {
    return {{"TMPDIR", tmp().string()},
            {"HOME", (dir.path() / "home").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "home").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
  }

  RunResult gate(const std::vector<std::string>& args) const {
    RunOptions opts;
    opts.env = gate_env();
    return run_kelvo(dir.path(), args, opts);
  }

  // Runs a gate until its git reaches `git apply` in the scratch worktree, then kills it and
  // its held git with SIGKILL, so that nothing of it removes anything. Returns its pid.
  pid_t kill_in_the_gate(const std::vector<std::string>& args) const {
    const fs::path mark = dir.path() / "held";
    RunSpec spec = kelvo_spec(dir.path(), args);
    spec.env = gate_env();
    const char* path = std::getenv("PATH");
    spec.env.emplace_back("PATH", (dir.path() / "bin").string() + ":" + (path ? path : ""));
    spec.env.emplace_back("HOLD_MARK", mark.string());
    Process p;
    EXPECT_TRUE(p.start(spec).ok());
    const pid_t pid = p.pid();
    const ::testing::AssertionResult held = wait_for_file(mark);
    EXPECT_TRUE(held) << "the gate never reached git apply";
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    auto waited = p.wait();
    EXPECT_TRUE(waited.ok());
    if (waited.ok()) {
      EXPECT_FALSE(waited->status.exited);
      EXPECT_EQ(waited->status.code, SIGKILL);
    }
    if (held) {
      const pid_t git_pid = static_cast<pid_t>(std::stol(dir.read("held")));
      EXPECT_EQ(::kill(git_pid, SIGKILL), 0);
    }
    fs::remove(mark);
    return pid;
  }

  // The scratch worktrees git lists besides the main one.
  std::vector<std::string> scratch_worktrees() const {
    std::vector<std::string> names;
    const std::string list = git_out({"worktree", "list", "--porcelain"});
    size_t at = 0;
    while ((at = list.find("worktree ", at)) != std::string::npos) {
      at += 9;
      const fs::path p = list.substr(at, list.find('\n', at) - at);
      if (p != dir.path()) names.push_back(p.filename().string());
    }
    return names;
  }

  void expect_nothing_left() const {
    EXPECT_EQ(git_out({"worktree", "list", "--porcelain"}), main_worktree_);
    EXPECT_EQ(names_in(tmp()), std::vector<std::string>{});
  }

  // Runs a gate through a shell that first runs `plant` in the temporary directory with its
  // own process id as $$ (kept in planter.pid), then becomes kelvo: the planted names are the
  // very ones the gate's process takes.
  RunResult gate_after_planting(const std::string& plant,
                                const std::vector<std::string>& args) const {
    RunSpec spec = kelvo_spec(dir.path(), args);
    spec.argv.insert(spec.argv.begin(), {"sh", "-c",
                                         "echo $$ > \"$0/planter.pid\" && cd \"$TMPDIR\" && " +
                                             plant + " && cd \"$0\" && exec \"$@\"",
                                         dir.path().string()});
    spec.env = gate_env();
    spec.out = OutputSpec::capture();
    spec.err = OutputSpec::capture();
    auto ran = run_process(spec);
    EXPECT_TRUE(ran.ok());
    if (!ran.ok()) return {};
    return RunResult{ran->status.exited ? ran->status.code : -1, ran->out, ran->err};
  }

  std::string main_worktree_;
};

TEST_F(GateScratch, KilledLightGateIsClearedByTheFullGate) {
  auto created = gate({"pr", "create", "--base", "main", "--head", "feat"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.size() - 1);

  const std::string pid = std::to_string(kill_in_the_gate({"pr", "merge", "1"}));
  // What the killed gate left: its registered worktree and its patch file.
  EXPECT_EQ(scratch_worktrees(), std::vector<std::string>{"kelvo-pr-" + pid + "-0"});
  EXPECT_EQ(names_in(tmp()),
            (std::vector<std::string>{"kelvo-patch-" + pid + "-0.diff", "kelvo-pr-" + pid + "-0"}));

  auto full = gate({"merge", "feat2"});
  EXPECT_EQ(full.code, 0) << full.err;
  EXPECT_EQ(full.err, "");
  ASSERT_EQ(full.out.size(), 44u) << full.out;
  EXPECT_EQ(full.out, "merged " + full.out.substr(7, 36) + "\n");
  expect_nothing_left();
  auto list = gate({"pr", "list"});
  EXPECT_EQ(list.out, "1  open  feat\n");
  EXPECT_EQ(list.err, "");
  // The pull request the killed gate was checking is merged as if nothing had happened.
  auto again = gate({"pr", "merge", "1"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "merged " + id + "\n");
  EXPECT_EQ(gate({"pr", "list"}).out, "1  merged  feat\n");
  expect_nothing_left();
}

TEST_F(GateScratch, KilledFullGateIsClearedByTheLightGate) {
  auto created = gate({"pr", "create", "--base", "main", "--head", "feat"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.size() - 1);
  // A zip import, so that the killed gate also leaves its extraction directory.
  dir.write("z/a/patch.diff", git_out({"format-patch", "main..feat2", "--stdout"}));
  dir.write("z/a/pr.md", "---\nid: " + kPrB +
                             "\ntitle: t\nstate: open\nbase: main\nhead: feat2\ncreated: " + kTs1 +
                             "\n---\n");
  RunSpec zip;
  zip.argv = {"zip", "-qr", "../pr.zip", "a"};
  zip.cwd = (dir.path() / "z").string();
  auto zipped = run_process(zip);
  ASSERT_TRUE(zipped && zipped->status.success());

  const std::string pid = std::to_string(kill_in_the_gate({"merge", "pr.zip"}));
  // What the killed gate left: its registered worktree, its patch file and its extraction.
  const std::vector<std::string> left = names_in(tmp());
  ASSERT_EQ(left.size(), 3u);
  const std::string kinds[] = {"kelvo-merge-patch.diff-", "kelvo-merge-wt-", "kelvo-merge-zip-"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(left[i].rfind(kinds[i] + pid + "-", 0), 0u) << left[i];
  }
  EXPECT_EQ(scratch_worktrees(), std::vector<std::string>{left[1]});

  auto light = gate({"pr", "merge", "1"});
  EXPECT_EQ(light.code, 0) << light.err;
  EXPECT_EQ(light.out, "merged " + id + "\n");
  EXPECT_EQ(light.err, "");
  expect_nothing_left();
  EXPECT_EQ(gate({"pr", "list"}).out, "1  merged  feat\n");
  // The killed import is gated again from the start.
  auto again = gate({"merge", "pr.zip"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "merged " + kPrB + "\n");
  expect_nothing_left();
}

// Scratch names can be guessed (the process id and a counter): whatever stands at one, a link
// to the user's files included, is passed over for the next name and never written through or
// removed; a run of 64 taken names is no accident, and the gate gives up with nothing made.
TEST_F(GateScratch, PlantedNamesArePassedOverAndARunOfThemGivesUp) {
  auto created = gate({"pr", "create", "--base", "main", "--head", "feat"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.size() - 1);
  dir.write("victim/file", "precious\n");
  const std::string victim = (dir.path() / "victim").string();
  const std::string pr_before = dir.read(".brelt/prs/" + id + "/pr.md");
  // The names a shell with process id $$ plants, sorted as names_in lists them.
  auto planted = [](const std::string& pid, const std::vector<std::string>& forms) {
    std::vector<std::string> names;
    for (const std::string& form : forms) {
      std::string name = form;
      name.replace(name.find("$$"), 2, pid);
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Case {
    std::string what;
    std::string plant;
    std::vector<std::string> forms;  // what the plant leaves, $$ for the pid
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string every_patch_name =
      "for n in $(seq 0 63); do ln -s " + victim + "/file kelvo-patch-$$-$n.diff; done";
  std::vector<std::string> patch_names;
  for (int n = 0; n < 64; ++n)
    patch_names.push_back("kelvo-patch-$$-" + std::to_string(n) + ".diff");
  const std::string every_wt_name =
      "for n in $(seq 0 63); do ln -s " + victim + " kelvo-merge-wt-$$-$n; done";
  std::vector<std::string> wt_names;
  for (int n = 0; n < 64; ++n) wt_names.push_back("kelvo-merge-wt-$$-" + std::to_string(n));
  const Case cases[] = {
      {"light gate, every name taken",
       every_patch_name,
       patch_names,
       {"pr", "merge", "1"},
       1,
       "",
       "error: tmp: io error\n"},
      {"full gate, every name taken",
       every_wt_name,
       wt_names,
       {"merge", "feat2"},
       1,
       "",
       "error: tmp: io error\n"},
      {"light gate, names passed over",
       "ln -s " + victim + " kelvo-pr-$$-0 && ln -s " + victim +
           "/file kelvo-patch-$$-1.diff && mkdir kelvo-pr-$$-2",
       {"kelvo-pr-$$-0", "kelvo-patch-$$-1.diff", "kelvo-pr-$$-2"},
       {"pr", "merge", "1"},
       0,
       "merged " + id + "\n",
       ""},
      {"full gate, names passed over",
       "ln -s " + victim + " kelvo-merge-wt-$$-0 && ln -s " + victim +
           "/file kelvo-merge-patch.diff-$$-2",
       {"kelvo-merge-wt-$$-0", "kelvo-merge-patch.diff-$$-2"},
       {"merge", "feat2"},
       0,
       "",
       ""},
  };
  for (const Case& c : cases) {
    RunResult r = gate_after_planting(c.plant, c.args);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (c.args.front() == "merge" && c.code == 0) {
      ASSERT_EQ(r.out.size(), 44u) << c.what << ": " << r.out;
      EXPECT_EQ(r.out, "merged " + r.out.substr(7, 36) + "\n") << c.what;
    } else {
      EXPECT_EQ(r.out, c.out) << c.what;
    }
    // What was planted stands as it was, and nothing else is left.
    std::string pid = dir.read("planter.pid");
    pid.pop_back();
    EXPECT_EQ(names_in(tmp()), planted(pid, c.forms)) << c.what;
    EXPECT_EQ(scratch_worktrees(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(dir.read("victim/file"), "precious\n") << c.what;
    EXPECT_EQ(names_in("victim"), std::vector<std::string>{"file"}) << c.what;
    if (c.code != 0) {
      EXPECT_EQ(dir.read(".brelt/prs/" + id + "/pr.md"), pr_before) << c.what;
      EXPECT_FALSE(dir.exists(".brelt/merges")) << c.what;
    }
    for (const auto& e : fs::directory_iterator(tmp())) fs::remove_all(e.path());
  }
  // The passes merged, one record each.
  EXPECT_EQ(gate({"pr", "list"}).out, "1  merged  feat\n");
  EXPECT_EQ(names_in(".brelt/merges").size(), 2u);
}

}  // namespace
}  // namespace kelvo::e2e
