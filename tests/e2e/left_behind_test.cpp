// A ci run, a full gate, a release create or a release install killed outright while a script of
// it holds leaves that script running, and a child an earlier script started that cleared the
// mark from its environment but stayed in that script's process group. The next workflow
// command, of its own family or of any other, ends both before it ends, and a killed run's pull
// request no longer reads "running". A command that cannot record what it is about to start
// starts nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "ci_helpers.h"
#include "io_fault_env.h"
#include "release_fixture.h"

namespace kelvo::e2e {
namespace {

const std::string kXHash = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

// The lines that start a sleep that has dropped KELVO_MARK (it keeps the test's LEFT_MARK) and
// stays in the group, once it runs without the mark.
const std::string kDrop =
    "env -u KELVO_MARK sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$READY.dropped\" &\n"
    "while [ ! -s \"$READY.dropped\" ]; do sleep 0.01; done\n";
// With TRACE set, a script pauses, notes in the file TRACE names that it ran to its end, and
// ends: one that was ended right after it started notes nothing.
const std::string kTrace = "[ -z \"$TRACE\" ] || { sleep 2; echo \"$0\" >> \"$TRACE\"; exit 0; }\n";
// With READY set, the first script leaves such a sleep and ends; the second says it is ready and
// sleeps. Without either they do what a passing step or build does.
const std::string kLeave = "#!/bin/sh\n" + kTrace +
                           "[ -z \"$OUT\" ] || echo a > \"$OUT/a\"\n[ -n \"$READY\" ] || exit 0\n" +
                           kDrop;
const std::string kHold =
    "#!/bin/sh\n" + kTrace + "[ -n \"$READY\" ] || exit 0\n: > \"$READY\"\nexec sleep 300\n";

// A project every workflow command can run in: the cargo project of the release tests (a tag
// v1 and its release), on a branch main with the branches feat and feat2 beside it, pull
// requests of feat2 (number 1, which the gates merge) and feat (a killed run's), the ci steps
// and build scripts above, and a cargo on PATH that holds the same way, but as the one
// process of its group: it leaves such a sleep and drops the mark itself (the sleep it becomes
// would otherwise take the group down with it, being marked and its leader).
class AnyCommand : public CargoProject {
 public:
  AnyCommand() {
    sh_in(path(), "git branch -M main");
    for (const char* branch : {"feat", "feat2"}) {
      sh_in(path(), std::string("git switch -q -c ") + branch + " && echo " + branch + " > " +
                        branch + ".txt && git add " + branch + ".txt && git commit -q -m " +
                        branch + " && git switch -q main");
    }
    pr_feat2 = created_pr("feat2");
    pr_feat = created_pr("feat");
    for (const auto& [name, body] : {std::pair{"10-leave", kLeave}, std::pair{"20-hold", kHold}}) {
      write(std::string(".brelt/ci/steps/") + name, body);
      ::chmod((path() / ".brelt/ci/steps" / name).c_str(), 0755);
      script(name, body);
    }
    write("notes.md", "n\n");
    write("bin/cargo",
          "#!/bin/sh\n" + kTrace + "if [ -n \"$READY\" ]; then\n" + kDrop +
              ": > \"$READY\"\nexec env -u KELVO_MARK sleep 300\nfi\n"
              "mkdir -p \"$CARGO_HOME/bin\"\nprintf x > \"$CARGO_HOME/bin/old-name\"\n");
    ::chmod((path() / "bin/cargo").c_str(), 0755);
  }

  std::string created_pr(const std::string& head) const {
    const RunResult r = kelvo({"pr", "create", "--base", "main", "--head", head});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.size() - 1);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"CARGO_HOME", (path() / "cargo-home").string()},
            {"PATH", (path() / "bin").string() + ":/usr/bin:/bin"}};
  }

  std::string pr_feat2;
  std::string pr_feat;
};

// A killed command and the next one, with the next one's whole answer: "RUN" in it stands for
// the killed run's name, "HOME" for the cargo home.
struct KilledThenNext {
  std::vector<std::string> killed;
  std::vector<std::string> next;
  int code;
  std::string out;
  std::string err;
};

// What each command is in the rows.
std::vector<std::string> command(const std::string& word, const AnyCommand& p) {
  if (word == "ci run") return {"ci", "run", p.pr_feat};
  if (word == "ci run (next)") return {"ci", "run", "--json", "--jq", ".verdict"};
  if (word == "ci cancel") return {"ci", "cancel"};
  if (word == "merge") return {"merge", "feat2", "--json", "--jq", ".verdict"};
  if (word == "pr merge") return {"pr", "merge", "1"};
  if (word == "release create") return {"release", "create", "v5", "--notes", "notes.md"};
  if (word == "release create (next)") {
    return {"release", "create", "v9", "--notes", "notes.md", "--jq", ".status"};
  }
  if (word == "release install") return {"release", "install", "v1"};
  if (word == "release install (install.sh)") return {"release", "install", "v1"};
  ADD_FAILURE() << "no command " << word;
  return {};
}

struct Row {
  std::string killed;
  std::string next;
};

// The next command's answer.
KilledThenNext answer(const Row& row, const AnyCommand& p) {
  KilledThenNext k{command(row.killed, p), command(row.next, p), 0, "", ""};
  if (row.next == "ci run (next)" || row.next == "merge") {
    k.out = "\"pass\"\n";
  } else if (row.next == "pr merge") {
    k.out = "merged " + p.pr_feat2 + "\n";
  } else if (row.next == "release create (next)") {
    k.out = "\"built\"\n";
  } else if (row.next == "release install") {
    k.out = "installed HOME/bin/old-name " + kXHash + " v1\n";
  } else if (row.next == "ci cancel" && row.killed == "ci run") {
    k.out = "RUN cancelled\n";
  } else {
    k.code = 1;
    k.err = "error: ci: no running run\n";
  }
  return k;
}

// Kills the row's first command outright once its held script is ready, then runs the next and
// checks that nothing the killed one left runs once the next has ended. A killed run of the
// pull request of feat leaves it cancelled.
void kill_then_sweep(const Row& row) {
  const std::string what = row.killed + " then " + row.next;
  AnyCommand p;
  const KilledThenNext k = answer(row, p);
  const fs::path ready = p.path() / "ready";
  const std::string value = p.path().filename().string();
  const std::string mark = "LEFT_MARK=" + value;
  RunSpec spec = kelvo_spec(p.path(), k.killed);
  spec.env = p.env();
  spec.env.emplace_back("TMPDIR", p.tmp().string());
  spec.env.emplace_back("READY", ready.string());
  spec.env.emplace_back("LEFT_MARK", value);
  // The install.sh that takes the place of cargo holds as the cargo does, in a group it leads;
  // it goes again once the install is killed, so that the next command is the row's alone.
  const bool script = row.killed == "release install (install.sh)";
  if (script) {
    p.write("install.sh", "#!/bin/sh\n" + kDrop + ": > \"$READY\"\nexec sleep 300\n");
    ::chmod((p.path() / "install.sh").c_str(), 0755);
  }
  Process killed;
  ASSERT_TRUE(killed.start(spec).ok()) << what;
  ASSERT_TRUE(wait_for_file(ready)) << what;
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0) << what;
  ASSERT_TRUE(killed.wait().ok()) << what;
  if (script) fs::remove(p.path() / "install.sh");
  // The held script and the child that dropped the mark run on without the killed command.
  ASSERT_EQ(count_of(processes_with(mark)), 2u) << what << processes_with(mark);

  std::string out = k.out;
  if (const size_t at = out.find("HOME"); at != std::string::npos) {
    out.replace(at, 4, (p.path() / "cargo-home").string());
  }
  const std::vector<std::string> runs = run_names(p.dir());
  if (const size_t at = out.find("RUN"); at != std::string::npos && !runs.empty()) {
    out.replace(at, 3, runs[0]);
  }
  const RunResult next = p.kelvo(k.next, "", p.env());
  expect_run(next, k.code, out, k.err, what);
  // Ended before the next command ended.
  EXPECT_EQ(processes_with(mark), "") << what;
  kill_processes(processes_with(mark));
  p.expect_no_scratch(what);
  if (row.killed == "ci run") {
    ASSERT_FALSE(runs.empty()) << what;
    EXPECT_EQ(line_value(p.read(".brelt/ci/runs/" + runs[0] + "/summary.md"), "verdict"),
              "cancelled")
        << what;
    EXPECT_EQ(line_value(p.read(".brelt/prs/" + p.pr_feat + "/pr.md"), "ci"), "cancelled") << what;
    EXPECT_FALSE(p.dir().exists(".brelt/ci/runs/.current")) << what;
  }
}

// The next command of the killed one's own family: what the killed one's mark names ends, and
// so does the child that dropped the mark, by the group it stayed in.
TEST(LeftBehind, AChildThatDroppedTheMarkEndsWithItsGroup) {
  const std::vector<Row> rows = {
      {"ci run", "ci run (next)"},
      {"ci run", "ci cancel"},
      {"merge", "merge"},
      {"merge", "pr merge"},
      {"release create", "release create (next)"},
      {"release install", "release install"},
      {"release install (install.sh)", "release install"},
  };
  for (const Row& row : rows) kill_then_sweep(row);
}

// The next command of another family ends what the killed one left as its own family would.
TEST(LeftBehind, EveryCommandEndsWhatAnyGoneCommandLeft) {
  const std::vector<Row> rows = {
      {"ci run", "merge"},
      {"ci run", "pr merge"},
      {"ci run", "release create (next)"},
      {"ci run", "release install"},
      {"merge", "ci run (next)"},
      {"merge", "ci cancel"},
      {"merge", "release install"},
      {"release create", "ci run (next)"},
      {"release create", "ci cancel"},
      {"release create", "merge"},
      {"release create", "pr merge"},
      {"release install", "ci run (next)"},
      {"release install", "ci cancel"},
      {"release install", "merge"},
      {"release install", "release create (next)"},
      {"release install (install.sh)", "ci cancel"},
  };
  for (const Row& row : rows) kill_then_sweep(row);
}

// A command whose record of what it starts cannot be made or written (no descriptor left, a
// full disk, a failing device) starts nothing and fails with its io error: the marker of a run,
// the record of a gate's steps, of a build's scripts or of an installer. One whose record cannot
// take the group of a script that has just started ends that script at once, and fails alike.
// Either way no script runs to its end, nothing carrying the command's mark is left, and the
// command's records end as they do on any error.
TEST(LeftBehind, NothingStartsUnrecorded) {
  SKIP_WITHOUT_IO_FAULT();
  struct Case {
    std::string command;
    IoFault fault;
    std::string err;
  };
  const std::string marker = "$BASE/.brelt/ci/runs/.current.tmp";
  const std::string gate = "$BASE/tmp/kelvo-merge-step-#-#";
  const std::string build = "$BASE/tmp/kelvo-build-#-#";
  const std::string ci_error = "error: ci: io error\n";
  const std::string tmp_error = "error: tmp: io error\n";
  const std::string created = "error: tmp: io error; release v5 was created\n";
  // The first write of each record is made before anything starts, the second once the first
  // script runs, to add its group.
  const std::vector<Case> cases = {
      {"ci run", {"create " + marker, 1, "EMFILE"}, ci_error},
      {"ci run", {"write " + marker, 1, "ENOSPC"}, ci_error},
      {"ci run", {"rename " + marker + " -> $BASE/.brelt/ci/runs/.current", 2, "EIO"}, ci_error},
      {"merge", {"create " + gate, 1, "EMFILE"}, tmp_error},
      {"merge", {"write " + gate, 2, "ENOSPC"}, tmp_error},
      {"release create", {"create " + build, 1, "ENOSPC"}, created},
      {"release create", {"write " + build, 2, "EIO"}, created},
      {"release install", {"create " + build, 1, "EIO"}, tmp_error},
      {"release install", {"write " + build, 2, "EIO"}, tmp_error},
  };
  for (const Case& c : cases) {
    const std::string what = c.command + ": " + c.fault.place + " " + std::to_string(c.fault.time) +
                             " " + c.fault.errno_name;
    AnyCommand p;
    const std::string value = p.path().filename().string();
    const std::string mark = "LEFT_MARK=" + value;
    auto env = p.env();
    const auto faulted = io_fault_env(p.path(), c.fault);
    env.insert(env.end(), faulted.begin(), faulted.end());
    env.emplace_back("TRACE", (p.path() / "trace").string());
    env.emplace_back("LEFT_MARK", value);
    expect_run(p.kelvo(command(c.command, p), "", env), 1, "", c.err, what);
    EXPECT_FALSE(p.dir().exists("trace")) << what << "\n" << p.read("trace");
    EXPECT_EQ(processes_with(mark), "") << what;
    kill_processes(processes_with(mark));
    p.expect_no_scratch(what);
    if (c.command == "ci run") {
      const std::vector<std::string> runs = run_names(p.dir());
      ASSERT_EQ(runs.size(), 1u) << what;
      EXPECT_EQ(masked(p.read(".brelt/ci/runs/" + runs[0] + "/summary.md"), runs[0]),
                "---\nrun: RUN\nverdict: fail\ncreated: C\nsteps: []\n---\nerror: ci: io error.\n")
          << what;
      EXPECT_EQ(line_value(p.read(".brelt/prs/" + p.pr_feat + "/pr.md"), "ci"), "fail") << what;
      EXPECT_FALSE(p.dir().exists(".brelt/ci/runs/.current")) << what;
    } else if (c.command == "merge") {
      EXPECT_FALSE(p.dir().exists(".brelt/merges")) << what;
      EXPECT_EQ(line_value(p.read(".brelt/prs/" + p.pr_feat2 + "/pr.md"), "state"), "open") << what;
    } else if (c.command == "release create") {
      expect_run(p.kelvo({"release", "view", "v5", "--json", "--jq", ".status"}), 0, "\"none\"\n",
                 "", what);
    }
  }
}

}  // namespace
}  // namespace kelvo::e2e
