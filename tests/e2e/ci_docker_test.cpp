// ci run in docker mode: steps run by the real container engine in a busybox image that the
// tests import themselves when it is missing, and the exact argument vector of `docker` seen
// through a small stand-in beside them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "ci_helpers.h"
#include "io_fault_env.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

// The image the container steps run in; .ci/run imports it under the name it exports here.
std::string ci_image() {
  const char* name = std::getenv("KELVO_CI_IMAGE");
  return name != nullptr && *name != '\0' ? name : "kelvo-ci-busybox";
}

bool succeeds(const std::vector<std::string>& argv) {
  RunSpec spec;
  spec.argv = argv;
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  auto ran = run_process(spec);
  return ran.ok() && ran->status.success();
}

// Imports the image from a directory holding busybox and a link for each of its applets, so
// that steps beginning with "#!/bin/sh" run in it. Nothing can be pulled here. Tests that start
// at once and all find the image missing take turns under one lock, and only the first
// imports: the others would import it again and move its tag while containers are being
// created from it.
std::optional<std::string> import_image(const std::string& image) {
  TempDir root;
  const std::string lock = (fs::temp_directory_path() / "kelvo-ci-image.lock").string();
  RunSpec spec;
  spec.argv = {"sh",
               "-c",
               "set -e\n"
               "exec 9>>\"$3\"\n"
               "flock 9\n"
               "if docker image inspect \"$2\" >/dev/null 2>&1; then exit 0; fi\n"
               "bb=$(command -v busybox)\n"
               "mkdir -p \"$1/bin\"\n"
               "cp \"$bb\" \"$1/bin/busybox\"\n"
               "for a in $(\"$1/bin/busybox\" --list); do\n"
               "  [ \"$a\" = busybox ] || ln -s busybox \"$1/bin/$a\"\n"
               "done\n"
               "tar -C \"$1\" -c . | docker import - \"$2\" >/dev/null\n",
               "sh",
               root.path().string(),
               image,
               lock};
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  if (!ran.ok()) return "cannot start sh";
  if (!ran->status.success()) return "cannot import " + image + ": " + ran->err;
  return std::nullopt;
}

// Why the container tests cannot run here, or nothing when the engine answers and the image
// is there.
std::optional<std::string> engine_missing() {
  if (!succeeds({"docker", "version"})) return "no container engine answers `docker version`";
  const std::string image = ci_image();
  if (succeeds({"docker", "image", "inspect", image})) return std::nullopt;
  if (!succeeds({"sh", "-c", "command -v busybox"})) return "busybox is not installed";
  return import_image(image);
}

// Under CI a container test that cannot run is a failure, never a skip.
#define REQUIRE_CONTAINER_ENGINE()                            \
  do {                                                        \
    if (auto why = engine_missing()) {                        \
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << *why; \
      GTEST_SKIP() << *why;                                   \
    }                                                         \
  } while (0)

TEST(CiDocker, StepsRunInTheRealEngine) {
  REQUIRE_CONTAINER_ENGINE();
  TempDir dir;
  const std::string image = ci_image();
  dir.write(".brelt/ci/ci.env", "runner: docker\nimage: " + image +
                                    "\nB: one\na: ~\nhex: 0x1F\nnum: 1.50\ntext: 'x y'\n");
  dir.write("seed.txt", "from the host\n");
  write_step(dir, "10_vars",
             "#!/bin/sh\nprintf '%s|' \"$B\" \"$a\" \"$hex\" \"$image\" \"$num\" \"$text\"\n"
             "echo \"runner=${runner-unset}\"\n");
  write_step(dir, "20_where",
             "#!/bin/sh\npwd\ncat seed.txt\necho from the step > from_step.txt\n"
             "printf err >&2\nprintf out\n");
  write_step(dir, "30_fail", "#!/bin/sh\necho failing\nexit 3\n");
  write_step(dir, "40_never", "#!/bin/sh\necho never > never.txt\n");

  const RunResult r = run_kelvo(dir.path(), {"ci", "run"});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string& run = runs[0];
  expect_run(r, 1, run + " fail\n", "error: ci run " + run + ": fail\n", "docker run");
  EXPECT_EQ(log_of(dir, run, "10_vars"), "one||31|" + image + "|1.5|x y|runner=unset\n");
  // The working directory is the mounted repository: the step reads the host's file and
  // its own file lands in the repository; its standard error follows its standard output.
  EXPECT_EQ(log_of(dir, run, "20_where"), "/work\nfrom the host\nouterr");
  EXPECT_EQ(dir.read("from_step.txt"), "from the step\n");
  EXPECT_EQ(log_of(dir, run, "30_fail"), "failing\n");
  EXPECT_FALSE(dir.exists("never.txt"));
  EXPECT_EQ(masked(summary_of(dir, run), run),
            "---\nrun: RUN\nverdict: fail\ncreated: C\nsteps:\n"
            "  - name: 10_vars\n    exit: 0\n    duration_ms: D\n"
            "  - name: 20_where\n    exit: 0\n    duration_ms: D\n"
            "  - name: 30_fail\n    exit: 3\n    duration_ms: D\n---\nfailed at 30_fail.\n");
  EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current"));
}

// --docker overrides a local runner; a passing container run passes.
TEST(CiDocker, DockerFlagOverridesALocalRunner) {
  REQUIRE_CONTAINER_ENGINE();
  TempDir dir;
  dir.write(".brelt/ci/ci.env", "runner: local\nimage: " + ci_image() + "\n");
  // Only inside the container is the working directory /work.
  write_step(dir, "a", "#!/bin/sh\n[ \"$(pwd)\" = /work ] && ls .brelt/ci/steps\n");
  const RunResult r = run_kelvo(dir.path(), {"ci", "run", "--docker"});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  expect_run(r, 0, runs[0] + " pass\n", "", "--docker");
  expect_run(run_kelvo(dir.path(), {"ci", "log", runs[0]}), 0, "== a.log ==\na\n", "", "log");
}

// git with a fixed identity in the test directory; its standard output.
std::string git_in(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@e"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunSpec spec;
  spec.argv = argv;
  spec.cwd = dir.path().string();
  spec.in = StdinSpec::null();
  auto ran = run_process(spec);
  EXPECT_TRUE(ran && ran->status.success()) << args[0];
  return ran ? ran->out : std::string();
}

// Stand-ins for docker, kill and sh that log each call as its name and its words in
// brackets, one line each, to the file named by $CALLS; sh then runs the script.
std::string stand_ins(const TempDir& bin) {
  const std::string log =
      "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
      "echo; } >> \"$CALLS\"\n";
  bin.write("docker", log);
  bin.write("kill", log);
  bin.write("sh", log + "exec /bin/sh \"$@\"\n");
  for (const char* name : {"docker", "kill", "sh"}) {
    fs::permissions(bin.path() / name, fs::perms(0755));
  }
  return bin.path().string() + ":" + std::getenv("PATH");
}

// A repository whose main has f.txt and whose branch feat changes it, and a tmp directory for
// the gate's scratch.
void make_gate_repo(const TempDir& dir) {
  git_in(dir, {"init", "-q", "-b", "main"});
  dir.write("f.txt", "one\n");
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "-m", "c1"});
  git_in(dir, {"checkout", "-q", "-b", "feat"});
  dir.write("f.txt", "two\n");
  git_in(dir, {"commit", "-q", "-am", "c2"});
  git_in(dir, {"checkout", "-q", "main"});
  fs::create_directories(dir.path() / "tmp");
}

// Whether the engine knows a container of that name.
// The host name a gate's step noted in the gate's worktree, the one directory of the test's
// TMPDIR; empty while there is none.
std::string host_noted_by_gate_step(const TempDir& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.path() / "tmp", ec)) {
    std::ifstream in(e.path() / "host.txt");
    std::string host;
    if (std::getline(in, host) && !host.empty()) return host;
  }
  return "";
}

bool container_exists(const std::string& name) {
  return succeeds({"docker", "inspect", "--type", "container", "--", name});
}

// Waits until the step `a_wait` of the run has said it is ready, or until the run has ended
// without it, after which the step never will: the failure then shows the run's error and the
// step's log, where docker says why its container did not start.
::testing::AssertionResult step_ready(const TempDir& dir, Process& run) {
  bool ended = false;
  eventually([&] {
    if (dir.exists("ready")) return true;
    const auto stat = read_proc_stat(run.pid());
    ended = !stat || stat->state == 'Z';
    return ended;
  });
  if (dir.exists("ready")) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (ended) {
    auto waited = run.wait();
    failure << "the run ended before its step was ready: "
            << (waited ? waited->err : std::string("(not waited for)"));
  } else {
    failure << "the step was not ready within 60000 ms";
  }
  for (const std::string& name : run_names(dir)) {
    failure << "\nlog of a_wait in " << name << ": " << log_of(dir, name, "a_wait");
  }
  return failure;
}

// A container run stopped while its step runs: by ci cancel, by a signal to the runner, or by
// ci cancel or the next run after the runner was killed outright. Each time the container is
// gone once the stop is over, and the step never writes again.
TEST(CiDocker, StoppingARunStopsItsContainer) {
  REQUIRE_CONTAINER_ENGINE();
  enum class Stop { Cancel, Term, Int, KillThenCancel, KillThenRun };
  for (const Stop how :
       {Stop::Cancel, Stop::Term, Stop::Int, Stop::KillThenCancel, Stop::KillThenRun}) {
    const std::string what = how == Stop::Cancel           ? "cancel"
                             : how == Stop::Term           ? "SIGTERM"
                             : how == Stop::Int            ? "SIGINT"
                             : how == Stop::KillThenCancel ? "SIGKILL, then cancel"
                                                           : "SIGKILL, then the next run";
    const bool killed = how == Stop::KillThenCancel || how == Stop::KillThenRun;
    TempDir dir;
    dir.write(".brelt/ci/ci.env", "runner: docker\nimage: " + ci_image() + "\n");
    // While `hold` is there, the step tells the test its container's host name, its short id
    // by which the engine is asked about it, and waits.
    dir.write("hold", "");
    write_step(dir, "a_wait",
               "#!/bin/sh\n[ -e /work/hold ] || exit 0\n"
               "hostname > /work/ready.tmp\nmv /work/ready.tmp /work/ready\n"
               "while [ ! -e /work/go ]; do sleep 0.05; done\necho late > /work/late.txt\n");
    write_step(dir, "b_next", "#!/bin/sh\necho next > /work/next.txt\n");
    const int sig = how == Stop::Int ? SIGINT : SIGTERM;
    // kelvo keeps a signal ignored that it was started with ignored: it starts with the
    // default handling here.
    Process run;
    RunSpec spec = kelvo_spec(dir.path(), {"ci", "run"});
    spec.err = OutputSpec::capture();
    ASSERT_TRUE(start_with_signal(run, spec, sig, SIG_DFL)) << what;
    // Should a check below fail, the step is let go and its container removed, so that the
    // run ends and can be waited for and nothing is left running.
    std::string container;
    struct LetGo {
      const TempDir& dir;
      const std::string& container;
      ~LetGo() {
        dir.write("go", "");
        if (!container.empty()) succeeds({"docker", "rm", "-f", "--", container});
      }
    } let_go{dir, container};
    ASSERT_TRUE(step_ready(dir, run)) << what;
    const auto runs = run_names(dir);
    ASSERT_EQ(runs.size(), 1u) << what;
    container = dir.read("ready");
    if (!container.empty()) container.pop_back();
    ASSERT_TRUE(container_exists(container)) << what << ": " << container;
    int ended_by = killed ? SIGKILL : sig;
    if (how != Stop::Cancel) {
      ASSERT_EQ(::kill(run.pid(), ended_by), 0) << what;
    }
    if (killed) {
      ASSERT_TRUE(run.wait().ok());
      // The runner is gone, its step's container is not.
      EXPECT_TRUE(container_exists(container)) << what;
    }
    if (how == Stop::Cancel || how == Stop::KillThenCancel) {
      expect_run(run_kelvo(dir.path(), {"ci", "cancel"}), 0, runs[0] + " cancelled\n", "", what);
    }
    if (how == Stop::KillThenRun) {
      fs::remove(dir.path() / "hold");
      const RunResult next = run_kelvo(dir.path(), {"ci", "run"});
      const auto both = run_names(dir);
      ASSERT_EQ(both.size(), 2u) << what;
      expect_run(next, 0, both[1] + " pass\n", "", what);
      EXPECT_EQ(masked(summary_of(dir, runs[0]), runs[0]),
                "---\nrun: RUN\nverdict: cancelled\ncreated: C\nsteps: []\n---\ninterrupted.\n")
          << what;
    }
    if (!killed) {
      auto ended = run.wait();
      ASSERT_TRUE(ended.ok()) << what;
      EXPECT_FALSE(ended->status.exited) << what;
      EXPECT_EQ(ended->status.code, ended_by) << what;
    }
    EXPECT_FALSE(container_exists(container)) << what;
    EXPECT_FALSE(dir.exists("late.txt")) << what;
    // Only the next run ran the next step.
    EXPECT_EQ(dir.exists("next.txt"), how == Stop::KillThenRun) << what;
    EXPECT_TRUE(fs::is_empty(dir.path() / ".brelt/ci/runs" / runs[0] / "steps")) << what;
  }
}

// The full gate with `runner: docker` runs every step the way `ci run` does in a container:
// the same image and variables, the scratch worktree at /work, and the data root's own
// steps, not the ones the patch brings.
TEST(CiDocker, GateRunsStepsInTheContainer) {
  REQUIRE_CONTAINER_ENGINE();
  TempDir dir;
  auto git = [&](const std::vector<std::string>& args) { return git_in(dir, args); };
  const std::string check =
      "#!/bin/sh\n[ -e /.dockerenv ] && where=container || where=host\n"
      "echo \"$(pwd) $V $where $(cat f.txt) STEP\" > gate.txt\n";
  git({"init", "-q", "-b", "main"});
  dir.write(".brelt/ci/ci.env", "runner: docker\nimage: " + ci_image() + "\nV: from-env\n");
  write_step(dir, "10-check", std::regex_replace(check, std::regex("STEP"), "trusted"));
  dir.write("f.txt", "base\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "c1"});
  git({"checkout", "-q", "-b", "feat"});
  dir.write("f.txt", "patched\n");
  write_step(dir, "10-check", std::regex_replace(check, std::regex("STEP"), "from the patch"));
  git({"commit", "-q", "-am", "c2"});
  git({"checkout", "-q", "main"});
  fs::create_directories(dir.path() / "tmp");
  RunOptions opts;
  opts.env = {{"TMPDIR", (dir.path() / "tmp").string()}};
  const RunResult r = run_kelvo(dir.path(), {"merge", "feat"}, opts);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // What the step wrote into the worktree is in the scratch commit the record names.
  std::string commit;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/merges")) {
    const std::string text = dir.read(fs::relative(e.path(), dir.path()));
    commit = text.substr(text.rfind("applied: ") + 9, 40);
  }
  EXPECT_EQ(git({"show", commit + ":gate.txt"}), "/work from-env container patched trusted\n");
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

// A gate stopped while a step runs in its container ends, with the container gone and no
// scratch left.
TEST(CiDocker, AStoppedGateLeavesNoContainer) {
  REQUIRE_CONTAINER_ENGINE();
  TempDir dir;
  make_gate_repo(dir);
  dir.write(".brelt/ci/ci.env", "runner: docker\nimage: " + ci_image() + "\n");
  // The step tells the test its container's id (its host name) in the scratch worktree.
  write_step(dir, "10-wait",
             "#!/bin/sh\nhostname > /work/host.txt\nwhile :; do sleep 0.05; done\n");
  RunSpec spec = kelvo_spec(dir.path(), {"merge", "feat"});
  spec.env = {{"TMPDIR", (dir.path() / "tmp").string()}};
  Process merge;
  ASSERT_TRUE(merge.start(spec).ok());
  // The worktree is the one directory in tmp; the step's note appears in it.
  std::string host;
  ASSERT_TRUE(eventually([&] { return !(host = host_noted_by_gate_step(dir)).empty(); }));
  ASSERT_TRUE(container_exists(host));
  ASSERT_EQ(::kill(merge.pid(), SIGTERM), 0);
  // A gate that cannot stop its step would wait for it for ever: it is given a while, then
  // killed.
  const bool stopped = eventually(
      [&] {
        const auto stat = read_proc_stat(merge.pid());
        return !stat || stat->state == 'Z';
      },
      std::chrono::seconds(30));
  if (!stopped) ::kill(merge.pid(), SIGKILL);
  EXPECT_TRUE(stopped);
  auto ended = merge.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->status.exited);
  EXPECT_EQ(ended->status.code, SIGTERM);
  EXPECT_FALSE(container_exists(host));
  if (container_exists(host)) succeeds({"docker", "rm", "-f", "--", host});
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
  EXPECT_FALSE(dir.exists(".brelt/merges"));
}

// A gate killed outright while its step runs in a container leaves the container running; the
// next gate of either kind, or a ci cancel, removes it, and the gate's scratch with it.
TEST(CiDocker, AKilledGateLeavesNoContainerBehind) {
  REQUIRE_CONTAINER_ENGINE();
  TempDir dir;
  make_gate_repo(dir);
  for (const char* branch : {"feat2", "feat3"}) {
    git_in(dir, {"checkout", "-q", "-b", branch, "main"});
    dir.write(std::string(branch) + ".txt", "new\n");
    git_in(dir, {"add", "-A", "--", std::string(branch) + ".txt"});
    git_in(dir, {"commit", "-q", "-m", branch});
    git_in(dir, {"checkout", "-q", "main"});
  }
  dir.write(".brelt/ci/ci.env", "runner: docker\nimage: " + ci_image() + "\n");
  // While .hold lies beside it, the step tells the test its container's id (its host name) in
  // the scratch worktree and runs on.
  write_step(dir, "10-hold",
             "#!/bin/sh\n[ -e \"$(dirname \"$0\")/.hold\" ] || exit 0\n"
             "hostname > /work/host.tmp\nmv /work/host.tmp /work/host.txt\n"
             "while :; do sleep 1; done\n");
  RunOptions opts;
  opts.env = {{"TMPDIR", (dir.path() / "tmp").string()}};
  const RunResult created =
      run_kelvo(dir.path(), {"pr", "create", "--base", "main", "--head", "feat3"}, opts);
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string pr = created.out.substr(0, created.out.size() - 1);
  for (const AfterKilledGate& c : commands_after_a_killed_gate(pr)) {
    const std::string what = args_label(c.next);
    dir.write(".brelt/ci/steps/.hold", "");
    RunSpec spec = kelvo_spec(dir.path(), {"merge", "feat"});
    spec.env = opts.env;
    Process merge;
    ASSERT_TRUE(merge.start(spec).ok()) << what;
    std::string host;
    // Should a check below fail, the container is removed all the same.
    struct Remove {
      const std::string& host;
      ~Remove() {
        if (!host.empty()) succeeds({"docker", "rm", "-f", "--", host});
      }
    } remove{host};
    ASSERT_TRUE(eventually([&] { return !(host = host_noted_by_gate_step(dir)).empty(); })) << what;
    ASSERT_EQ(::kill(merge.pid(), SIGKILL), 0) << what;
    ASSERT_TRUE(merge.wait().ok()) << what;
    fs::remove(dir.path() / ".brelt/ci/steps/.hold");
    EXPECT_TRUE(container_exists(host)) << what;
    const RunResult next = run_kelvo(dir.path(), c.next, opts);
    std::string out = c.out;
    if (out == "merged ID\n" && next.out.size() == 44) {
      out = "merged " + next.out.substr(7, 36) + "\n";
    }
    expect_run(next, c.code, out, c.err, what);
    EXPECT_FALSE(container_exists(host)) << what;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << what;
    const std::string worktrees = git_in(dir, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(worktrees.find("worktree "), worktrees.rfind("worktree ")) << what;
  }
}

// Every word from ci.env, a step's file name or the marker that reaches docker, kill or sh
// stays a word: an image that docker would take for an option is refused before anything is
// written, the image follows "--", a variable is the value of its -e, a step is a path, a
// container is named after "--" and only when it is one of the runs' names, and a process id
// never reaches kill.
TEST(CiDocker, WordsReachingChildrenAreNeverOptions) {
  TempDir bin;
  const std::string path = stand_ins(bin);
  const std::string run = "2026-12-11T01-44-25.123456789Z";
  struct Row {
    std::string what;
    std::string env;     // ci.env
    std::string step;    // a step's file name under ci/steps
    std::string marker;  // ci/runs/.current
    std::string build;   // a build script's file name under releases/build, no execute bit
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    std::string calls;  // REPO: the test directory; NAME: the container's fresh name
  };
  const std::vector<Row> rows = {
      {"image",
       "runner: docker\nimage: --privileged\n",
       "a",
       "",
       "",
       {"ci", "run"},
       1,
       "",
       "error: ci: bad image --privileged\n",
       ""},
      {"image with --docker",
       "runner: local\nimage: -v/:/host\n",
       "a",
       "",
       "",
       {"ci", "run", "--docker"},
       1,
       "",
       "error: ci: bad image -v/:/host\n",
       ""},
      {"variable and step name",
       "runner: docker\nimage: img\n--privileged: x\n",
       "--help",
       "",
       "",
       {"ci", "run"},
       0,
       "RUN pass\n",
       "",
       "docker [run] [--rm] [--name] [NAME] [-v] [REPO:/work] [-w] [/work] [-e] [--privileged=x] "
       "[-e] [image=img] [--] [img] [/work/.brelt/ci/steps/--help]\n"},
      {"container of the marker",
       "",
       "",
       run + " 4294967295 container=kelvo-ci-x",
       "",
       {"ci", "cancel"},
       0,
       run + " cancelled\n",
       "",
       "docker [rm] [-f] [--] [kelvo-ci-x]\n"},
      {"container no run named",
       "",
       "",
       run + " -1 container=--all",
       "",
       {"ci", "cancel"},
       0,
       run + " cancelled\n",
       "",
       ""},
      {"process id of the marker",
       "",
       "",
       run + " 4294967295",
       "",
       {"ci", "cancel"},
       0,
       run + " cancelled\n",
       "",
       ""},
      {"build script",
       "",
       "",
       "",
       "-x",
       {"release", "create", "v1", "--notes", "-"},
       0,
       "",
       "",
       "sh [REPO/.brelt/releases/build/-x]\n"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    if (!row.env.empty()) dir.write(".brelt/ci/ci.env", row.env);
    if (!row.step.empty()) write_step(dir, row.step, "#!/bin/sh\n");
    if (!row.marker.empty()) {
      dir.write(".brelt/ci/runs/.current", row.marker);
      // A cancel stops only a run whose summary says that it is running.
      write_summary(dir, run, run, "running");
    }
    if (!row.build.empty()) dir.write(".brelt/releases/build/" + row.build, "echo built > ran\n");
    const std::string calls = (dir.path() / "calls").string();
    RunOptions opts;
    opts.env = {{"CALLS", calls}};
    opts.path_env = path;
    RunResult r = run_kelvo(dir.path(), row.args, opts);
    const auto runs = run_names(dir);
    const std::regex fresh("kelvo-ci-[0-9a-f-]{36}");
    std::string logged = std::regex_replace(dir.read("calls"), fresh, "NAME");
    for (size_t at; (at = logged.find(dir.path().string())) != std::string::npos;) {
      logged.replace(at, dir.path().string().size(), "REPO");
    }
    std::string out = row.out;
    if (out.rfind("RUN", 0) == 0) out.replace(0, 3, runs.empty() ? "" : runs.back());
    // release create prints its record as JSON: only that it printed one is looked at here.
    if (!row.build.empty()) {
      EXPECT_EQ(r.out.substr(0, 15), "{\"version\":\"v1\"") << row.what;
      r.out.clear();
      EXPECT_EQ(dir.read("ran"), "built\n") << row.what;
    }
    expect_run(r, row.code, out, row.err, row.what);
    EXPECT_EQ(logged, row.calls) << row.what;
    if (row.code != 0) {
      EXPECT_FALSE(dir.exists(".brelt/ci/runs")) << row.what;
    }
  }
}

// A merge gate whose ci.env cannot say how to run the steps fails before it makes its scratch
// worktree: nothing runs, on the host or in docker, and no record is written.
TEST(CiDocker, GateRefusesSettingsItCannotFollow) {
  TempDir bin;
  const std::string path = stand_ins(bin);
  struct Row {
    std::string env;  // "DIR": a directory in the file's place
    std::string err;
  };
  const std::vector<Row> rows = {
      {"runner: Docker\n", "error: ci.env: bad value in `runner`\n"},
      {"DIR", "error: ci.env: io error\n"},
      {"runner: docker\n", "error: ci: docker image not set in ci.env\n"},
      {"runner: docker\nimage: --privileged\n", "error: ci: bad image --privileged\n"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    make_gate_repo(dir);
    write_step(dir, "10-step",
               "#!/bin/sh\necho ran >> \"" + (dir.path() / "ran").string() + "\"\n");
    if (row.env == "DIR") {
      fs::create_directories(dir.path() / ".brelt/ci/ci.env");
    } else {
      dir.write(".brelt/ci/ci.env", row.env);
    }
    fs::create_directories(dir.path() / "tmp");
    RunOptions opts;
    opts.env = {{"CALLS", (dir.path() / "calls").string()},
                {"TMPDIR", (dir.path() / "tmp").string()}};
    opts.path_env = path;
    expect_run(run_kelvo(dir.path(), {"merge", "feat"}, opts), 1, "", row.err, row.env);
    EXPECT_FALSE(dir.exists("ran")) << row.env;
    EXPECT_FALSE(dir.exists("calls")) << row.env;
    EXPECT_FALSE(dir.exists(".brelt/merges")) << row.env;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << row.env;
    const std::string worktrees = git_in(dir, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(worktrees.find("worktree "), worktrees.rfind("worktree ")) << row.env;
  }
}

// A step's container is recorded before it can exist: a run whose marker, or a gate whose step
// record, cannot be written to name it fails with its io error, and docker is never asked to
// start it. The run's records end as on any error.
TEST(CiDocker, AContainerThatCannotBeRecordedIsNeverStarted) {
  SKIP_WITHOUT_IO_FAULT();
  TempDir bin;
  const std::string path = stand_ins(bin);
  struct Row {
    std::vector<std::string> args;
    IoFault fault;  // the second write: the first names no container yet
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"ci", "run"},
       {"create $BASE/.brelt/ci/runs/.current.tmp", 2, "EMFILE"},
       "error: ci: io error\n"},
      {{"merge", "feat"},
       {"write $BASE/tmp/kelvo-merge-step-#-#", 2, "ENOSPC"},
       "error: tmp: io error\n"},
  };
  for (const Row& row : rows) {
    const std::string what = row.args[0] + " " + row.fault.place;
    TempDir dir;
    make_gate_repo(dir);
    dir.write(".brelt/ci/ci.env", "runner: docker\nimage: img\n");
    write_step(dir, "10-step", "#!/bin/sh\n");
    RunOptions opts;
    opts.env = io_fault_env(dir.path(), row.fault);
    opts.env.emplace_back("CALLS", (dir.path() / "calls").string());
    opts.env.emplace_back("TMPDIR", (dir.path() / "tmp").string());
    opts.path_env = path;
    expect_run(run_kelvo(dir.path(), row.args, opts), 1, "", row.err, what);
    EXPECT_FALSE(dir.exists("calls")) << what << "\n" << dir.read("calls");
    EXPECT_FALSE(dir.exists(".brelt/merges")) << what;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << what;
    EXPECT_FALSE(dir.exists(".brelt/ci/runs/.current")) << what;
    for (const std::string& run : run_names(dir)) {
      EXPECT_EQ(masked(summary_of(dir, run), run),
                "---\nrun: RUN\nverdict: fail\ncreated: C\nsteps: []\n---\nerror: ci: io error.\n")
          << what;
    }
  }
}

// A stand-in `docker` on PATH shows the argument vector, working directory and environment
// that kelvo gives the real one.
TEST(CiDocker, ArgumentVectorOfDocker) {
  TempDir dir;
  TempDir bin;
  bin.write("docker",
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
            "echo \"cwd=$(pwd) B=${B-unset}\"\necho err >&2\nexit 5\n");
  fs::permissions(bin.path() / "docker", fs::perms(0755));
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  dir.write(".brelt/ci/ci.env", "runner: docker\na: ~\nimage: img\nB: one\nZ: 'z z'\n");
  write_step(dir, "9_a", "#!/bin/sh\n");
  write_step(dir, "10 b", "#!/bin/sh\n");
  const RunResult r = run_kelvo(dir.path(), {"ci", "run", "--continue-on-error"}, {{}, {}, path});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string& run = runs[0];
  expect_run(r, 1, run + " fail\n", "error: ci run " + run + ": fail\n", "stand-in");
  const std::string repo = dir.path().string();
  // Each step's container has a fresh name of its own.
  const std::regex name(
      "\\[kelvo-ci-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\]");
  std::set<std::string> names;
  for (const std::string step : {"10 b", "9_a"}) {
    const std::string log = log_of(dir, run, step);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, name)) << log;
    names.insert(m[0].str());
    EXPECT_EQ(std::regex_replace(log, name, "[NAME]"),
              "[run]\n[--rm]\n[--name]\n[NAME]\n[-v]\n[" + repo +
                  ":/work]\n[-w]\n[/work]\n[-e]\n[B=one]\n[-e]\n"
                  "[Z=z z]\n[-e]\n[a=]\n[-e]\n[image=img]\n[--]\n[img]\n"
                  "[/work/.brelt/ci/steps/" +
                  step + "]\ncwd=" + repo + " B=unset\nerr\n")
        << step;
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(masked(summary_of(dir, run), run),
            "---\nrun: RUN\nverdict: fail\ncreated: C\nsteps:\n"
            "  - name: \"10 b\"\n    exit: 5\n    duration_ms: D\n"
            "  - name: 9_a\n    exit: 5\n    duration_ms: D\n---\nfailed at 10 b.\n");

  // Without docker on the search path the step cannot start.
  TempDir empty;
  const RunResult missing = run_kelvo(dir.path(), {"ci", "run"}, {{}, {}, empty.path().string()});
  const auto after = run_names(dir);
  ASSERT_EQ(after.size(), 2u);
  expect_run(missing, 1, after[1] + " fail\n", "error: ci run " + after[1] + ": fail\n",
             "no docker");
  EXPECT_EQ(log_of(dir, after[1], "10 b"), "exec failed\n");
  EXPECT_EQ(masked(summary_of(dir, after[1]), after[1]),
            "---\nrun: RUN\nverdict: fail\ncreated: C\nsteps:\n"
            "  - name: \"10 b\"\n    exit: 126\n    duration_ms: D\n---\nfailed at 10 b.\n");
}

}  // namespace
}  // namespace kelvo::e2e
