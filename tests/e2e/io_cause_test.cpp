// A store that is there but could not be read is no empty store: a directory or a file that
// cannot be opened (no descriptors left, a failing device) fails the command with the store's
// "<label>: io error", never a "not found", an empty list or a number of the wrong issue; and a
// failure after a write says what landed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "io_fault_env.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kT1 = "2026-01-01T00:00:01.000000000Z";
const std::string kT2 = "2026-01-01T00:00:02.000000000Z";
const std::string kIssueA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kIssueB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kComment = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

void write_issue(const TempDir& dir, const std::string& id, const std::string& title,
                 const std::string& created) {
  dir.write(".brelt/issues/" + id + "/issue.md",
            "---\nid: " + id + "\ntitle: " + title +
                "\nstate: open\nlabels: []\nassignees: []\nmilestone: null\ncreated: " + created +
                "\nupdated: null\n---\n");
}

// Issue #1 (a, with one comment) and issue #2 (b).
void write_issues(const TempDir& dir) {
  write_issue(dir, kIssueA, "a", kT1);
  write_issue(dir, kIssueB, "b", kT2);
  dir.write(".brelt/issues/" + kIssueA + "/comments/" + kComment + ".md",
            "---\nid: " + kComment + "\nauthor: null\ncreated: " + kT2 + "\n---\nhello\n");
}

// The issue directories the store holds that are none of the fixture's: what a create made.
std::vector<std::string> new_issue_ids(const TempDir& dir) {
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/issues")) {
    const std::string name = e.path().filename().string();
    if (name != kIssueA && name != kIssueB) ids.push_back(name);
  }
  return ids;
}

// Numbers are those of every issue, or none: a numbering that could not read the issues
// directory, or one issue file, fails with the store's error rather than leave issues out, which
// would give the others numbers that name other issues. After the write, the error says what
// was saved.
TEST(IoCause, IssueNumbersAreNeverMadeUp) {
  SKIP_WITHOUT_IO_FAULT();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    IoFault fault;
    std::string err;  // "{new}" stands for the id of the issue the command created
  };
  const std::string issues = "open $BASE/.brelt/issues";
  const std::string issue_file = "open <id>/issue.md";
  const std::vector<Case> cases = {
      // The reference is resolved (the first listing), the issue saved, then numbered again.
      {"close, the second listing",
       {"issue", "close", "2"},
       {issues, 2, "EMFILE"},
       "error: issues: io error; issue " + kIssueB + " was saved\n"},
      {"reopen, the second listing",
       {"issue", "reopen", "2"},
       {issues, 2, "EIO"},
       "error: issues: io error; issue " + kIssueB + " was saved\n"},
      // Two issue files read for the reference, then the first read of the numbering after.
      {"label, an issue file after",
       {"issue", "label", "2", "--label", "x"},
       {issue_file, 3, "EMFILE"},
       "error: issue.md: io error; issue " + kIssueB + " was saved\n"},
      {"assign, an issue file after",
       {"issue", "assign", "2", "--assignee", "x"},
       {issue_file, 3, "EIO"},
       "error: issue.md: io error; issue " + kIssueB + " was saved\n"},
      {"edit, the second listing",
       {"issue", "edit", "2", "--title", "t"},
       {issues, 2, "EMFILE"},
       "error: issues: io error; issue " + kIssueB + " was saved\n"},
      {"create, an issue file",
       {"issue", "create", "--title", "c"},
       {issue_file, 1, "EIO"},
       "error: issue.md: io error; issue {new} was created\n"},
      // The first open of the directory flushes it after the new issue's rename.
      {"create, the listing",
       {"issue", "create", "--title", "c"},
       {issues, 2, "EMFILE"},
       "error: issues: io error; issue {new} was created\n"},
      // Before anything is written: the reference cannot be resolved.
      {"comment, the listing",
       {"issue", "comment", "1", "--body", "c"},
       {issues, 1, "EMFILE"},
       "error: issues: io error\n"},
      {"view, an issue file",
       {"issue", "view", "2"},
       {issue_file, 1, "EIO"},
       "error: issue.md: io error\n"},
      {"list", {"issue", "list"}, {issues, 1, "EMFILE"}, "error: issues: io error\n"},
      {"view, the comments",
       {"issue", "view", "1"},
       {"open $BASE/.brelt/issues/<id>/comments", 1, "EMFILE"},
       "error: comments: io error\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_issues(dir);
    RunOptions opts;
    opts.env = io_fault_env(dir.path(), c.fault);
    const RunResult r = run_kelvo(dir.path(), c.args, opts);
    std::string err = c.err;
    if (const size_t at = err.find("{new}"); at != std::string::npos) {
      const std::vector<std::string> made = new_issue_ids(dir);
      ASSERT_EQ(made.size(), 1u) << c.what;
      err.replace(at, 5, made[0]);
    }
    expect_run(r, 1, "", err, c.what);
  }
  // Without the fault the same store numbers as before.
  TempDir dir;
  write_issues(dir);
  expect_kelvo(dir.path(), {"issue", "list"}, 0, "#1  open  a\n#2  open  b\n", "");
}

// A store that holds one record of every kind, each in the directory its list reads.
void write_store(const TempDir& dir) {
  write_issues(dir);
  dir.write(".brelt/tasks/" + kIssueA + ".md",
            "---\nid: " + kIssueA + "\ntitle: t\nstatus: todo\ncreated: " + kT1 + "\n---\n");
  dir.write(".brelt/prs/" + kIssueA + "/pr.md", "---\nid: " + kIssueA +
                                                    "\ntitle: p\nstate: open\nbase: main\n"
                                                    "head: h\ncreated: " +
                                                    kT1 + "\n---\n");
  dir.write(".brelt/prs/" + kIssueA + "/patch.diff", "patch\n");
  dir.write(".brelt/ci/runs/run-a/summary.md",
            "---\nrun: run-a\nverdict: pass\ncreated: " + kT1 +
                "\nsteps:\n  - name: s\n    exit: 0\n    duration_ms: 1\n---\npass.\n");
  dir.write(".brelt/ci/runs/run-a/steps/s.log", "log\n");
  dir.write(".brelt/ci/runs/.current", "run-a 0");
  dir.write(".brelt/ci/steps/10-step", "#!/bin/sh\nexit 0\n");
  dir.write(".brelt/releases/va.md", "---\nversion: va\ncreated: " + kT1 + "\n---\nnotes\n");
  dir.write(".brelt/releases/out/va/a.txt", "artifact\n");
  dir.write(".brelt/wiki/a.md", "# A\n");
  dir.write(".brelt/wiki/sub/b.md", "# B\n");
}

// Records that are there but could not be listed are no empty list and no "not found": the
// command fails with the store's error and writes nothing.
TEST(IoCause, WhatCannotBeOpenedIsNeitherMissingNorEmpty) {
  SKIP_WITHOUT_IO_FAULT();
  struct Case {
    std::vector<std::string> args;
    std::string place;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"pr", "list"}, "open $BASE/.brelt/prs", "error: prs: io error\n"},
      {{"pr", "review", "1", "--body", "r"}, "open $BASE/.brelt/prs", "error: prs: io error\n"},
      {{"pr", "diff", "1"}, "open $BASE/.brelt/prs", "error: prs: io error\n"},
      {{"task", "list"}, "open $BASE/.brelt/tasks", "error: tasks: io error\n"},
      {{"wiki", "list"}, "open $BASE/.brelt/wiki", "error: wiki: io error\n"},
      {{"wiki", "list"}, "open $BASE/.brelt/wiki/sub", "error: sub: io error\n"},
      {{"ci", "list"}, "open $BASE/.brelt/ci/runs", "error: ci runs: io error\n"},
      {{"ci", "run"}, "open $BASE/.brelt/ci/steps", "error: ci steps: io error\n"},
      {{"ci", "log", "run-a"}, "open $BASE/.brelt/ci/runs/run-a/steps", "error: ci: io error\n"},
      {{"ci", "cancel"}, "open $BASE/.brelt/ci/runs/.current", "error: ci: io error\n"},
      {{"release", "list"}, "open $BASE/.brelt/releases", "error: releases: io error\n"},
      {{"release", "view", "va", "--json"},
       "open $BASE/.brelt/releases/out/va",
       "error: out: io error\n"},
  };
  for (const Case& c : cases) {
    for (const std::string errno_name : {"EMFILE", "EIO"}) {
      const std::string what = args_label(c.args) + " " + c.place + " " + errno_name;
      TempDir dir;
      write_store(dir);
      RunOptions opts;
      opts.env = io_fault_env(dir.path(), {c.place, 1, errno_name});
      expect_run(run_kelvo(dir.path(), c.args, opts), 1, "", c.err, what);
      // Nothing was written: no run was started, no review added, the marker stands.
      EXPECT_FALSE(dir.exists(".brelt/prs/" + kIssueA + "/reviews")) << what;
      EXPECT_EQ(dir.read(".brelt/ci/runs/.current"), "run-a 0") << what;
      size_t runs = 0;
      for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/ci/runs")) {
        runs += e.is_directory() ? 1 : 0;
      }
      EXPECT_EQ(runs, 1u) << what;
    }
  }
  // Missing directories are still empty lists and "not found".
  TempDir empty;
  empty.write(".brelt/.keep", "");
  expect_kelvo(empty.path(), {"pr", "list"}, 0, "", "");
  expect_kelvo(empty.path(), {"task", "list"}, 0, "", "");
  expect_kelvo(empty.path(), {"wiki", "list"}, 0, "", "");
  expect_kelvo(empty.path(), {"release", "list"}, 0, "", "");
  expect_kelvo(empty.path(), {"issue", "list"}, 0, "", "");
  expect_kelvo(empty.path(), {"pr", "diff", "1"}, 1, "", "error: 1: not found\n");
  expect_kelvo(empty.path(), {"ci", "run"}, 1, "", "error: ci steps: not found\n");
}

// A release's own output directory that cannot be made, opened or renamed is kelvo's I/O, not a
// failed build: the error names it, after the record that landed. A script's failure stays the
// build's.
TEST(IoCause, AReleaseOutputThatCannotBeMadeIsNoFailedBuild) {
  SKIP_WITHOUT_IO_FAULT();
  struct Case {
    IoFault fault;
    std::string err;
    std::string status;  // what release view says of the build afterwards
  };
  const std::string created = "; release v1 was created\n";
  const std::string out = "$BASE/.brelt/releases/out";
  const std::vector<Case> cases = {
      {{"open $BASE/.brelt/releases/build", 1, "EMFILE"},
       "error: build: io error" + created,
       "none"},
      {{"mkdir " + out, 1, "ENOSPC"}, "error: out: io error" + created, "none"},
      {{"mkdir " + out + "/.kelvo-build-#", 1, "EIO"}, "error: out: io error" + created, "none"},
      // The output listed after the scripts, for its checksums, and before it is published.
      {{"open " + out + "/.kelvo-build-#", 1, "EMFILE"}, "error: out: io error" + created, "none"},
      {{"open " + out + "/.kelvo-build-#", 2, "EIO"}, "error: out: io error" + created, "none"},
      {{"open " + out + "/.kelvo-build-#", 3, "EMFILE"}, "error: out: io error" + created, "none"},
      {{"rename " + out + "/.kelvo-build-# -> " + out + "/v#", 1, "ENOSPC"},
       "error: out: io error" + created,
       "none"},
      // Published, and then its status could not be read.
      {{"open " + out + "/v#", 1, "EMFILE"}, "error: out: io error" + created, "built"},
  };
  for (const Case& c : cases) {
    const std::string what = c.fault.place + " time " + std::to_string(c.fault.time);
    TempDir dir;
    dir.write(".brelt/releases/build/10-build", "#!/bin/sh\necho a > \"$OUT/a.txt\"\n");
    fs::permissions(dir.path() / ".brelt/releases/build/10-build", fs::perms(0755));
    RunOptions opts;
    opts.env = io_fault_env(dir.path(), c.fault);
    opts.stdin_data = "notes\n";
    expect_run(run_kelvo(dir.path(), {"release", "create", "v1", "--notes", "-"}, opts), 1, "",
               c.err, what);
    expect_kelvo(dir.path(), {"release", "view", "v1", "--json", "--jq", ".status"}, 0,
                 "\"" + c.status + "\"\n", "");
  }
}

// A release record that is there but cannot be read is the store's error, as release view
// says it, not "no such release" (a directory in the record's place reads as the store's io
// error, as a record that cannot be opened does).
TEST(IoCause, AnUnreadableReleaseIsNoMissingOne) {
  TempDir dir;
  fs::create_directories(dir.path() / ".brelt/releases/v1.md");
  expect_kelvo(dir.path(), {"release", "view", "v1"}, 1, "", "error: v1.md: io error\n");
  expect_kelvo(dir.path(), {"release", "install", "v1"}, 1, "", "error: v1.md: io error\n");
  expect_kelvo(dir.path(), {"release", "install", "v2"}, 2, "",
               "usage: no such release: v2 (try: kelvo release install --help)\n");
}

}  // namespace
}  // namespace kelvo::e2e
