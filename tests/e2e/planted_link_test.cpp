// A checkout can hold a link at the very name a command will write its temporary file under
// (process ids are predictable): each writing verb leaves the file it points to alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

TEST(PlantedLinks, StoreWritesNeverFollowALinkAtTheirTemporaryName) {
  TempDir victims;
  TempDir dir;
  ASSERT_EQ(run_kelvo(dir.path(), {"init"}).code, 0);
  ASSERT_EQ(run_kelvo(dir.path(), {"issue", "create", "--title", "t"}).code, 0);
  RunResult task =
      run_kelvo(dir.path(), {"task", "create", "--title", "c", "--json", "--jq", ".id"});
  ASSERT_EQ(task.code, 0) << task.err;
  const std::string task_id = task.out.substr(1, task.out.size() - 3);
  RunOptions page;
  page.stdin_data = "old\n";
  ASSERT_EQ(run_kelvo(dir.path(), {"wiki", "put", "a/b"}, page).code, 0);
  std::string issue_dir;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/issues")) {
    issue_dir = "issues/" + e.path().filename().string();
  }

  struct Case {
    std::string stem;  // the temporary name before ".tmp.<pid>-0", under .brelt
    std::string target;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"labels", "labels.md", {"label", "create", "x"}},
      {"milestones", "milestones.md", {"milestone", "create", "m"}},
      {issue_dir + "/issue", issue_dir + "/issue.md", {"issue", "label", "1", "--label", "l"}},
      {"tasks/" + task_id, "tasks/" + task_id + ".md", {"task", "move", task_id, "doing"}},
      {"wiki/a/b", "wiki/a/b", {"wiki", "put", "a/b"}},
  };
  for (const auto& c : cases) {
    const fs::path victim = victims.path() / "victim";
    victims.write("victim", "precious\n");
    // The shell plants the link under its own process id, then becomes kelvo.
    RunSpec spec;
    spec.argv = {"sh",
                 "-c",
                 "ln -s \"$1\" \".brelt/$2.tmp.$$-0\" && shift 2 && exec \"$@\"",
                 "sh",
                 victim.string(),
                 c.stem,
                 kelvo_binary()};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    spec.cwd = dir.path().string();
    spec.in = StdinSpec::buffer("new\n");
    spec.out = OutputSpec::discard();
    spec.err = OutputSpec::capture();
    auto ran = run_process(spec);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << c.stem << ": " << ran->err;
    EXPECT_EQ(victims.read("victim"), "precious\n") << c.stem;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / ".brelt" / c.target)))
        << c.stem;
  }
  // Every change landed in the data directory instead.
  EXPECT_EQ(run_kelvo(dir.path(), {"label", "list", "--json", "--jq", ".name"}).out, "\"x\"\n");
  EXPECT_EQ(run_kelvo(dir.path(), {"issue", "view", "1", "--json", "--jq", ".labels"}).out,
            "[\n  \"l\"\n]\n");
  EXPECT_EQ(run_kelvo(dir.path(), {"wiki", "get", "a/b"}).out, "new\n");
}

}  // namespace
}  // namespace kelvo::e2e
