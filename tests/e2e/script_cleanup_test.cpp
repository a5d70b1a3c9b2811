// The merge gate's steps and a release's build scripts start processes in the background:
// none of them is left once the command has ended, whether it passed or failed.
#include <gtest/gtest.h>

#include "ci_helpers.h"
#include "merge_fixture.h"

namespace kelvo::e2e {
namespace {

class GateSteps : public MergeGate {
 protected:
  void SetUp() override {
    MergeGate::SetUp();
    if (IsSkipped()) return;
    make_repo();
  }
};

TEST_F(GateSteps, NothingAStepStartsOutlivesTheGate) {
  const std::string procs = (dir.path() / "procs").string();
  struct Case {
    std::string second_step;
    int code;
    std::string out_prefix;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\nexit 0\n", 0, "merged ", ""},
      {"#!/bin/sh\nexit 3\n", 1, "", "error: ci fail: 20-second\n"},
  };
  for (const Case& c : cases) {
    fs::remove(procs);
    fs::remove_all(dir.path() / ".brelt/merges");
    step("10-leave", "#!/bin/sh\n" + leave_processes(procs));
    step("20-second", c.second_step);
    const RunResult r = kelvo({"merge", "feat"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    EXPECT_EQ(r.err, c.err);
    const auto recorded = recorded_processes(dir.read("procs"));
    ASSERT_EQ(recorded.size(), 3u) << c.err;
    EXPECT_EQ(running_of(recorded), "") << c.err;
    EXPECT_FALSE(fs::exists(procs + ".late"));
  }
}

TEST(ReleaseScripts, NothingABuildScriptStartsOutlivesTheBuild) {
  struct Case {
    std::string second_script;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\nexit 0\n", 0, ""},
      {"#!/bin/sh\nexit 3\n", 1, "error: release v1: build failed; release v1 was created\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string procs = (dir.path() / "procs").string();
    dir.write(".brelt/releases/build/10-leave", "#!/bin/sh\n" + leave_processes(procs));
    dir.write(".brelt/releases/build/20-second", c.second_script);
    fs::permissions(dir.path() / ".brelt/releases/build/10-leave", fs::perms(0755));
    fs::permissions(dir.path() / ".brelt/releases/build/20-second", fs::perms(0755));
    const RunResult r = run_kelvo(dir.path(), {"release", "create", "v1", "--notes", "-"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    const auto recorded = recorded_processes(dir.read("procs"));
    ASSERT_EQ(recorded.size(), 3u) << c.err;
    EXPECT_EQ(running_of(recorded), "") << c.err;
    EXPECT_FALSE(fs::exists(procs + ".late"));
  }
}

}  // namespace
}  // namespace kelvo::e2e
