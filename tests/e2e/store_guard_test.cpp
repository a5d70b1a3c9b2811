// Where the data directory may come into being, and locks that cannot be taken: run as a user
// would, in a real git repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

struct Write {
  std::vector<std::string> args;
  std::string in;
};

// One of each command that writes into the data directory, each of which would make it.
std::vector<Write> writing_commands() {
  return {
      {{"issue", "create", "--title", "t", "--body", "b"}, ""},
      {{"task", "create", "--title", "t"}, ""},
      {{"label", "create", "bug"}, ""},
      {{"milestone", "create", "m1"}, ""},
      {{"wiki", "put", "page.md"}, "text\n"},
      {{"pr", "create", "--base", "main", "--head", "feature"}, ""},
      {{"release", "create", "v1", "--notes", "-"}, "notes\n"},
  };
}

// A repository whose tracker is at its top, with a branch to make a pull request of.
class TrackerAtTop : public ::testing::Test {
 protected:
  void SetUp() override {
    sh_in(top(),
          "git init -q -b main && git config user.email t@example.com && git config user.name t && "
          "echo a > a && git add a && git commit -q -m a && git checkout -q -b feature && "
          "echo b > b && git add b && git commit -q -m b && git checkout -q main");
    expect_run(run_kelvo(top(), {"label", "create", "top"}), 0, "top\n", "", "tracker at the top");
    fs::create_directories(sub());
  }
  const fs::path& top() const { return dir_.path(); }
  fs::path sub() const { return top() / "sub" / "deeper"; }

  TempDir dir_;
};

TEST_F(TrackerAtTop, WritesBelowTheTopDoNotStartASecondTracker) {
  const std::string refused = "error: .brelt: not here; the tracker is " +
                              (top() / ".brelt").string() + " (run kelvo there)\n";
  for (const Write& w : writing_commands()) {
    expect_run(run_kelvo(sub(), w.args, {w.in, {}, {}}), 1, "", refused, args_label(w.args));
    EXPECT_FALSE(fs::exists(sub() / ".brelt")) << args_label(w.args);
    EXPECT_FALSE(fs::exists(top() / "sub/.brelt")) << args_label(w.args);
  }
  // Reads of the missing directory still find nothing, as before.
  expect_run(run_kelvo(sub(), {"issue", "list"}), 0, "", "", "issue list");
  expect_run(run_kelvo(sub(), {"release", "list", "--json"}), 0, "[]\n", "", "release list");
  // The tracker at the top saw none of it.
  expect_run(run_kelvo(top(), {"label", "list"}), 0, "top  -  \n", "", "top labels");
  expect_run(run_kelvo(top(), {"issue", "list"}), 0, "", "", "top issues");
}

TEST_F(TrackerAtTop, InitMakesATrackerOnPurpose) {
  expect_run(run_kelvo(sub(), {"init"}), 0, "", "", "init");
  ASSERT_TRUE(fs::is_directory(sub() / ".brelt"));
  // Once there, it is the working directory's own and is written as any other.
  for (const Write& w : writing_commands()) {
    if (w.args[0] == "pr") continue;  // needs the repository's branch, tested above
    EXPECT_EQ(run_kelvo(sub(), w.args, {w.in, {}, {}}).code, 0) << args_label(w.args);
  }
  expect_run(run_kelvo(sub(), {"label", "list"}), 0, "bug  -  \n", "", "sub labels");
}

TEST(StoreCreation, AGitFileMarksTheTopAndNoRepositoryChangesNothing) {
  TempDir dir;
  // A tracker above a directory that is not in any repository does not count.
  fs::create_directories(dir.path() / ".brelt");
  fs::create_directories(dir.path() / "plain/sub");
  expect_run(run_kelvo(dir.path() / "plain/sub", {"label", "create", "x"}), 0, "x\n", "",
             "no repository");
  EXPECT_TRUE(fs::exists(dir.path() / "plain/sub/.brelt/labels.md"));
  // The .git file of a linked worktree or a submodule is a repository's top: the tracker
  // beside it counts, one above it does not.
  dir.write("wt/.git", "gitdir: /nowhere\n");
  fs::create_directories(dir.path() / "wt/.brelt");
  fs::create_directories(dir.path() / "wt/src");
  expect_run(run_kelvo(dir.path() / "wt/src", {"label", "create", "x"}), 1, "",
             "error: .brelt: not here; the tracker is " + (dir.path() / "wt/.brelt").string() +
                 " (run kelvo there)\n",
             "git file");
  fs::remove_all(dir.path() / "wt/.brelt");
  expect_run(run_kelvo(dir.path() / "wt/src", {"label", "create", "x"}), 0, "x\n", "",
             "tracker above the top");
}

// A directory that a command locks but cannot open (here a loop of links, or a file in its
// place) ends the command with an io error instead of letting it change things unlocked.
TEST(StoreLocks, ADirectoryThatCannotBeLockedIsAnError) {
  TempDir dir;
  const std::string id = "11111111-1111-4111-8111-111111111111";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"task", "move", id, "done"}, {"task", "done", id}}) {
    for (const std::string layout : {"loop", "file"}) {
      fs::remove_all(dir.path() / ".brelt");
      fs::create_directories(dir.path() / ".brelt");
      if (layout == "loop") {
        fs::create_symlink("tasks", dir.path() / ".brelt/tasks");
      } else {
        dir.write(".brelt/tasks", "not a directory");
      }
      expect_run(run_kelvo(dir.path(), args), 1, "", "error: tasks: io error\n",
                 args_label(args) + " " + layout);
    }
  }
}

}  // namespace
}  // namespace kelvo::e2e
