// A change that landed but whose answer could not be written still says what landed, and a
// change is never written over a record the loaded file does not belong to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// kelvo with its standard output on a device that is always full.
RunResult run_into_full_disk(const fs::path& cwd, const std::vector<std::string>& args) {
  RunSpec spec;
  spec.argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kelvo_binary()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd.string();
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  if (!ran.ok()) return {};
  return RunResult{ran->status.exited ? ran->status.code : 128 + ran->status.code, ran->out,
                   ran->err};
}

// The names in `dir` that are not in `before`.
std::vector<std::string> new_names(const fs::path& dir, const std::vector<std::string>& before) {
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() > 3 && name.substr(name.size() - 3) == ".md") name.resize(name.size() - 3);
    if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
  }
  return made;
}

std::vector<std::string> names_in(const fs::path& dir) { return new_names(dir, {}); }

TEST(LandedOutput, AnAnswerLostToAFullDiskNamesWhatLanded) {
  TempDir dir;
  const fs::path brelt = dir.path() / ".brelt";
  auto r = run_into_full_disk(dir.path(), {"issue", "create", "--title", "t"});
  const std::vector<std::string> issues = names_in(brelt / "issues");
  ASSERT_EQ(issues.size(), 1u);
  const std::string& issue = issues[0];
  expect_run(r, 1, "", "error: stdout: io error; issue " + issue + " was created\n");

  r = run_into_full_disk(dir.path(), {"issue", "comment", "1", "--body", "b"});
  const std::vector<std::string> comments = names_in(brelt / "issues" / issue / "comments");
  ASSERT_EQ(comments.size(), 1u);
  expect_run(r, 1, "", "error: stdout: io error; comment " + comments[0] + " was added\n");

  for (const std::string verb : {"close", "reopen"}) {
    expect_run(run_into_full_disk(dir.path(), {"issue", verb, "1"}), 1, "",
               "error: stdout: io error; issue " + issue + " was saved\n");
  }

  r = run_into_full_disk(dir.path(), {"task", "create", "--title", "t"});
  const std::vector<std::string> tasks = names_in(brelt / "tasks");
  ASSERT_EQ(tasks.size(), 1u);
  const std::string& task = tasks[0];
  expect_run(r, 1, "", "error: stdout: io error; task " + task + " was created\n");
  const std::vector<std::vector<std::string>> task_changes = {{"task", "move", task, "doing"},
                                                              {"task", "done", task}};
  for (const auto& args : task_changes) {
    expect_run(run_into_full_disk(dir.path(), args), 1, "",
               "error: stdout: io error; task " + task + " was saved\n");
  }
  // What the lost answers told is on disk.
  const std::string task_file = dir.read(".brelt/tasks/" + task + ".md");
  EXPECT_NE(task_file.find("\nstatus: done\n"), std::string::npos) << task_file;
  // A command that writes nothing fails as it did.
  expect_run(run_into_full_disk(dir.path(), {"issue", "list"}), 1, "", "error: stdout: io error\n");
}

TEST(LandedOutput, AChangeRefusesAFileThatNamesAnotherIssue) {
  TempDir dir;
  const std::string a = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  const std::string b = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  const std::string file = "---\nid: " + b +
                           "\ntitle: t\nstate: open\nlabels: []\nassignees: []\nmilestone: "
                           "null\ncreated: 2026-01-01T00:00:01.000000000Z\nupdated: null\n---\n";
  dir.write(".brelt/issues/" + a + "/issue.md", file);
  const std::vector<std::vector<std::string>> changes = {
      {"issue", "close", a},
      {"issue", "reopen", a},
      {"issue", "edit", a, "--title", "u"},
      {"issue", "label", a, "--label", "x"},
      {"issue", "assign", a, "--assignee", "ann"}};
  for (const auto& args : changes) {
    expect_run(run_kelvo(dir.path(), args), 1, "", "error: issue " + a + ": id mismatch\n");
  }
  EXPECT_EQ(dir.read(".brelt/issues/" + a + "/issue.md"), file);
  EXPECT_EQ(names_in(dir.path() / ".brelt" / "issues"), std::vector<std::string>{a});
}

}  // namespace
}  // namespace kelvo::e2e
