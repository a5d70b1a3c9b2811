// ci run in docker mode: steps run by the real container engine in a busybox image that the
// tests import themselves when it is missing, and the exact argument vector of `docker` seen
// through a small stand-in beside them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

#include "ci_helpers.h"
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
// that steps beginning with "#!/bin/sh" run in it. Nothing can be pulled here.
std::optional<std::string> import_image(const std::string& image) {
  TempDir root;
  RunSpec spec;
  spec.argv = {"sh",
               "-c",
               "set -e\n"
               "bb=$(command -v busybox)\n"
               "mkdir -p \"$1/bin\"\n"
               "cp \"$bb\" \"$1/bin/busybox\"\n"
               "for a in $(\"$1/bin/busybox\" --list); do\n"
               "  [ \"$a\" = busybox ] || ln -s busybox \"$1/bin/$a\"\n"
               "done\n"
               "tar -C \"$1\" -c . | docker import - \"$2\" >/dev/null\n",
               "sh",
               root.path().string(),
               image};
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
