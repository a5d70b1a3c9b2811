// The full merge gate against real repositories: every outcome with its record, output and
// exit code, the store-deletion guard, the conflict report's bounds, the CI gate, the scratch
// commit, the imports, and after every run an untouched checkout and no scratch left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "merge_fixture.h"
#include "pr_fixture.h"

namespace kelvo::e2e {
namespace {

TEST_F(MergeGate, BranchPassesThenIsAlreadyLanded) {
  make_repo();
  put_pr(kPrA, "t", "open", kTs1);
  put_pr(kPrB, "t", "open", kTs2);
  const RepoState before = state();
  const std::string identity = identity_of(branch_patch("feat"));
  const std::string main_sha = git_out({"rev-parse", "main"});

  auto r = merge({"feat"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The pull request is the first open one in the store with that head: either of the two.
  const std::string id = r.out.substr(7, 36);
  ASSERT_TRUE(id == kPrA || id == kPrB) << r.out;
  const std::string other = id == kPrA ? kPrB : kPrA;
  EXPECT_EQ(r.out, "merged " + id + "\n");
  const std::string text = only_record();
  const std::string created = line_value(text, "created");
  const std::string commit = applied_commit(text);
  EXPECT_EQ(text,
            record(id, true, created, "applied: " + commit + "\npatch: " + identity + "\npass.\n"));
  // The scratch commit exists, on top of the base, with the fall-back identity and the change.
  EXPECT_EQ(git_out({"rev-parse", commit + "^"}), main_sha);
  EXPECT_EQ(show("%s%n%an <%ae>%n%cn <%ce>", commit),
            "merge " + id + "\nkelvo <kelvo@localhost>\nkelvo <kelvo@localhost>\n");
  EXPECT_EQ(git_out({"diff", "--name-only", "main", commit}), "f.txt\n");
  // Both open pull requests with that head are merged now.
  for (const std::string& p : {id, other}) {
    const std::string file = dir.read(".brelt/prs/" + p + "/pr.md");
    EXPECT_EQ(line_value(file, "state"), "merged");
    EXPECT_EQ(line_value(file, "ci"), "pass");
  }
  expect_nothing_left(before);

  auto again = merge({"feat"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "already landed: " + id + "\n");
  EXPECT_EQ(again.err, "");
  auto json = merge({"feat", "--json"});
  EXPECT_EQ(json.out,
            "{\"pr\":\"" + id +
                "\",\"applied\":true,\"verdict\":\"pass\",\"resolved\":[],\"created\":\"" +
                created + "\"}\n");
  auto jq = merge({"feat", "--json", "--jq", ".pr"});
  EXPECT_EQ(jq.out, "\"" + id + "\"\n");
  EXPECT_EQ(records().size(), 1u);
  expect_nothing_left(before);
}

TEST_F(MergeGate, AlreadyLandedMarksTheImportAndTheLandedPullRequest) {
  make_repo();
  ASSERT_EQ(merge({"feat"}).code, 0);
  const std::string landed = line_value(only_record(), "pr");
  // A folder with the same patch and its own pull request, which is also in the store, closed,
  // with that patch as its own.
  put_folder("in", branch_patch("feat"), pr_md(kPrC, "open"));
  put_pr(kPrC, "t", "closed", kTs1);
  dir.write(".brelt/prs/" + kPrC + "/patch.diff", branch_patch("feat"));
  const RepoState before = state();
  auto r = merge({"in", "--jq", ".pr"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "already landed: " + landed + "\n");
  EXPECT_EQ(line_value(dir.read(".brelt/prs/" + kPrC + "/pr.md"), "state"), "merged");
  // The folder's own pr.md is not rewritten on this path.
  EXPECT_EQ(dir.read("in/pr.md"), pr_md(kPrC, "open"));
  EXPECT_EQ(records().size(), 1u);
  expect_nothing_left(before);
}

TEST_F(MergeGate, FolderPassRewritesItsPrMdAndJsonPrintsTheNewRecord) {
  make_repo();
  const std::string patch = branch_patch("feat");
  put_folder("incoming", patch, pr_md(kPrA, "open"));
  // A link planted at the temporary name must not be written through.
  dir.write("outside.txt", "keep\n");
  ASSERT_EQ(
      ::symlink((dir.path() / "outside.txt").c_str(), (dir.path() / "incoming/pr.tmp").c_str()), 0);
  put_pr(kPrA, "t", "closed", kTs1);
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", patch);
  const RepoState before = state();
  auto r = merge({(dir.path() / "incoming").string(), "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string text = only_record();
  const std::string created = line_value(text, "created");
  EXPECT_EQ(r.out, "{\"pr\":\"" + kPrA +
                       "\",\"applied\":true,\"verdict\":\"pass\",\"resolved\":[],\"created\":\"" +
                       created + "\"}\n");
  const std::string folder_pr = dir.read("incoming/pr.md");
  const std::string updated = line_value(folder_pr, "updated");
  EXPECT_EQ(folder_pr,
            "---\nid: " + kPrA +
                "\ntitle: t\nstate: merged\nbase: main\nhead: feat\ndraft: false\nissues: []\n"
                "ci: pass\ncreated: " +
                kTs1 + "\nupdated: " + updated + "\n---\nbody text\n");
  EXPECT_EQ(dir.read("outside.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "incoming/pr.tmp")));
  // A closed pull request in the store is merged by a pass.
  EXPECT_EQ(line_value(dir.read(".brelt/prs/" + kPrA + "/pr.md"), "state"), "merged");
  expect_nothing_left(before);
}

// However the argument spells the path of a folder of the store, its pr.md is changed once,
// through the store: the folder rewrite, which would take pr.tmp over, never touches it.
TEST_F(MergeGate, TheStoresOwnFolderIsUpdatedOnce) {
  make_repo();
  struct Row {
    std::string name;
    std::string dir_name;  // under prs/
    std::string id;        // the id its pr.md names
    std::string arg;
  };
  const std::string other_dir = "named-otherwise";
  const std::vector<Row> rows = {
      {"as it lies", kPrA, kPrA, ".brelt/prs/" + kPrA},
      {"through a dot", kPrB, kPrB, "./.brelt/prs/" + kPrB},
      {"through a link", kPrC, kPrC, (dir.path() / "prs-link" / kPrC).string()},
      // Its pr.md names a pull request the store does not hold: the folder is the one changed.
      {"a directory named otherwise", other_dir, kPrD, ".brelt/prs/" + other_dir},
  };
  // A patch of its own for each, so that none has landed before.
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string branch = "b" + std::to_string(i);
    branch_with(branch, branch + ".txt", branch + "\n");
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string branch = "b" + std::to_string(i);
    dir.write(".brelt/prs/" + rows[i].dir_name + "/pr.md",
              pr_md(rows[i].id, "open", "main", branch));
    dir.write(".brelt/prs/" + rows[i].dir_name + "/patch.diff", branch_patch(branch));
    // The folder rewrite would take this name over; the store's writer uses names of its own.
    dir.write(".brelt/prs/" + rows[i].dir_name + "/pr.tmp", "left alone\n");
  }
  fs::create_directory_symlink(dir.path() / ".brelt/prs", dir.path() / "prs-link");
  const RepoState before = state();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    expect_run(merge({row.arg}), 0, "merged " + row.id + "\n", "", row.name);
    const std::string file = dir.read(".brelt/prs/" + row.dir_name + "/pr.md");
    EXPECT_EQ(file, "---\nid: " + row.id + "\ntitle: t\nstate: merged\nbase: main\nhead: b" +
                        std::to_string(i) + "\ndraft: false\nissues: []\nci: pass\ncreated: " +
                        kTs1 + "\nupdated: " + line_value(file, "updated") + "\n---\nbody text\n")
        << row.name;
    EXPECT_EQ(dir.read(".brelt/prs/" + row.dir_name + "/pr.tmp"), "left alone\n") << row.name;
    expect_nothing_left(before);
  }
}

TEST_F(MergeGate, ImportsByPathZipAndBranch) {
  make_repo();
  const std::string patch = branch_patch("feat");
  // A folder named like a branch wins over the branch; without pr.md the id is new.
  put_folder("feat", patch);
  dir.write("z/a/patch.diff", patch);
  dir.write("z/a/pr.md", pr_md(kPrB, "open"));
  RunSpec zip;
  zip.argv = {"zip", "-qr", "../pr.zip", "a"};
  zip.cwd = (dir.path() / "z").string();
  auto zipped = run_process(zip);
  ASSERT_TRUE(zipped && zipped->status.success());
  const RepoState before = state();
  auto folder = merge({"feat"});
  EXPECT_EQ(folder.code, 0) << folder.err;
  ASSERT_GE(folder.out.size(), 43u);
  const std::string fresh = folder.out.substr(7, 36);
  EXPECT_EQ(folder.out, "merged " + fresh + "\n");
  EXPECT_EQ(line_value(only_record(), "pr"), fresh);
  // Landed now: a zip of the same patch and the branch itself say so.
  auto z = merge({"pr.zip"});
  EXPECT_EQ(z.code, 0) << z.err;
  EXPECT_EQ(z.out, "already landed: " + fresh + "\n");
  auto b = merge({"feat"});
  EXPECT_EQ(b.out, "already landed: " + fresh + "\n");
  expect_nothing_left(before);
}

TEST_F(MergeGate, BaseFlagChoosesWhereThePatchGoes) {
  make_repo();
  git({"checkout", "-q", "-b", "old", "main"});
  dir.write("o.txt", "old\n");
  commit_all("old");
  git({"checkout", "-q", "main"});
  branch_with("g", "g.txt", "g\n");
  put_folder("gdir", branch_patch("g"));
  const RepoState before = state();
  auto unknown = merge({(dir.path() / "gdir").string(), "--base", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "error: base nope: not found\n");
  EXPECT_EQ(records(), std::vector<std::string>{});
  expect_nothing_left(before);
  auto on_old = merge({"gdir", "--base", "old"});
  EXPECT_EQ(on_old.code, 0) << on_old.err;
  const std::string text = only_record();
  const std::string commit = applied_commit(text);
  EXPECT_EQ(git_out({"rev-parse", commit + "^"}), git_out({"rev-parse", "old"}));
  expect_nothing_left(before);
}

TEST_F(MergeGate, ConflictReportsBaseHeadAndHunk) {
  make_repo();
  put_pr(kPrA, "t", "open", kTs1);
  dir.write("f.txt", "one\nDOS\nthree\n");
  commit_all("main moves on");
  const RepoState before = state();
  const std::string pr_before = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  // The store's open pull request with head feat gives the id; main moved under its patch.
  auto r = merge({"feat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: merge conflict: f.txt\n");
  const std::string text = only_record();
  const std::string branch_p = branch_patch("feat");
  EXPECT_EQ(text, record(kPrA, false, line_value(text, "created"),
                         "conflict: f.txt\npatch: " + identity_of(branch_p) +
                             "\n---\nfile: f.txt\nbase main:f.txt:\none\nDOS\nthree\n"
                             "head feat:f.txt:\none\nTWO\nthree\npatch:\n" +
                             hunk_of(branch_p, "f.txt")));
  EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), pr_before);
  expect_nothing_left(before);
}

TEST_F(MergeGate, ConflictReportBounds) {
  git({"init", "-q", "-b", "main"});
  dir.write(".brelt/.keep", "");
  const std::string big(32769, 'x');
  std::string lines;
  for (int i = 1; i <= 81; ++i) lines += "line " + std::to_string(i) + "\n";
  dir.write("big.txt", big);
  dir.write("lines.txt", lines);
  dir.write("a..b.txt", "dots\n");
  commit_all("base");
  git({"checkout", "-q", "-b", "feat"});
  dir.write("big.txt", big + "y");
  dir.write("lines.txt", lines + "more\n");
  dir.write("a..b.txt", "dots on feat\n");
  commit_all("feat");
  const std::string patch = branch_patch("feat");
  git({"checkout", "-q", "main"});
  dir.write("big.txt", "small now\n");
  dir.write("lines.txt", lines.substr(0, lines.size() - 8) + "LINE 81\n");
  dir.write("a..b.txt", "dots on main\n");
  commit_all("main moves");
  const RepoState before = state();

  std::string first80;
  for (int i = 1; i <= 80; ++i) first80 += "line " + std::to_string(i) + (i < 80 ? "\n" : "");
  // Branch import: the head versions come from the branch.
  auto r = merge({"feat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: merge conflict: a..b.txt, big.txt, lines.txt\n");
  std::string text = only_record();
  const std::string head_body =
      "conflict: a..b.txt, big.txt, lines.txt\npatch: " + identity_of(patch) +
      "\n---\nfile: a..b.txt\nbase main:a..b.txt:\n<invalid path>\nhead feat:a..b.txt:\n"
      "dots on feat\npatch:\n" +
      hunk_of(patch, "a..b.txt") +
      "---\nfile: big.txt\nbase main:big.txt:\nsmall now\nhead feat:big.txt:\n"
      "<too large on head>\npatch:\n" +
      hunk_of(patch, "big.txt") + "---\nfile: lines.txt\nbase main:lines.txt:\n" + first80 +
      "\n...truncated\nhead feat:lines.txt:\n" + first80 + "\n...truncated\npatch:\n" +
      hunk_of(patch, "lines.txt");
  EXPECT_EQ(text, record(line_value(text, "pr"), false, line_value(text, "created"), head_body));
  fs::remove(dir.path() / ".brelt/merges" / records()[0]);
  expect_nothing_left(before);

  // A folder: the head is the payload; the base file of 32769 bytes is too large.
  fs::remove_all(dir.path() / "in");
  // A base that keeps the big file but changes it under the patch.
  git({"checkout", "-q", "-b", "bigbase", "main~1"});
  dir.write("big.txt", big + "z");
  commit_all("bigbase");
  git({"checkout", "-q", "main"});
  put_folder("in", patch, pr_md(kPrA, "open", "bigbase", "x"));
  const RepoState before2 = state();
  r = merge({"in"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: merge conflict: big.txt\n");
  text = only_record();
  EXPECT_EQ(text, record(kPrA, false, line_value(text, "created"),
                         "conflict: big.txt\npatch: " + identity_of(patch) +
                             "\n---\nfile: big.txt\nbase bigbase:big.txt:\n<too large on base>\n"
                             "head (payload):\n<payload-only; see patch hunk>\npatch:\n" +
                             hunk_of(patch, "big.txt")));
  expect_nothing_left(before2);
}

TEST_F(MergeGate, PatchThatDoesNotApplyShowsAnExcerpt) {
  make_repo();
  std::string junk = "not a patch at all\n";
  for (int i = 0; i < 500; ++i) junk += "filler line " + std::to_string(i) + "\n";
  put_folder("in", junk);
  const RepoState before = state();
  auto r = merge({"in"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: merge conflict: patch does not apply\n");
  const std::string text = only_record();
  EXPECT_EQ(text,
            record(line_value(text, "pr"), false, line_value(text, "created"),
                   "conflict: patch does not apply\npatch: " + hash_object(junk) +
                       "\n---\n patch excerpt:\n" + junk.substr(0, 4000) + "\n...truncated\n"));
  expect_nothing_left(before);
}

TEST_F(MergeGate, StoreDeletionGuard) {
  const std::string issue = make_repo_with_wiping_branch();
  const std::string patch = branch_patch("wipe");
  const RepoState before = state();
  auto r = merge({"wipe", "--base", "main"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: merge conflict: " + issue + "\n");
  const std::string text = only_record();
  EXPECT_EQ(text, record(line_value(text, "pr"), false, line_value(text, "created"),
                         "conflict: " + issue + "\npatch: " + identity_of(patch) +
                             "\n---\nfile: " + issue + "\nbase main:" + issue +
                             ":\n---\nid: " + kIssueA + "\n---\nsecret-ish\nhead wipe:" + issue +
                             ":\n<absent on wipe>\npatch:\n" + hunk_of(patch, issue)));
  expect_nothing_left(before);

  // Adding and changing store files passes the guard.
  branch_with("adds", ".brelt/issues/" + kIssueB + "/issue.md", "new\n");
  const RepoState before2 = state();
  auto adds = merge({"adds"});
  EXPECT_EQ(adds.code, 0) << adds.err;
  expect_nothing_left(before2);
}

// A head version that git could not give for want of memory is no file absent on the head: the
// gate names the cause and writes no record that would say so.
TEST_F(MergeGate, AHeadVersionGitCouldNotGiveIsNoAbsentFile) {
  make_repo_with_wiping_branch();
  const RepoState before = state();
  // git itself but for `show`, which dies as git does when an allocation fails; the real git
  // is the one found after this directory on the search path.
  TempDir bin_dir;
  const fs::path bin = bin_dir.path();
  bin_dir.write("git",
                "#!/bin/sh\nif [ \"$1\" = show ]; then\n"
                "  echo 'fatal: Out of memory, malloc failed (tried to allocate 4096 bytes)' >&2\n"
                "  exit 128\nfi\nPATH=${PATH#*:} exec git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  RunOptions opts;
  opts.path_env = bin.string() + ":" + std::getenv("PATH");
  auto r = merge({"wipe", "--base", "main"}, opts);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: git show: out of memory\n");
  EXPECT_EQ(records(), std::vector<std::string>{});
  expect_nothing_left(before);
}
TEST_F(MergeGate, ReportNeverReadsThroughALinkOnTheBase) {
  // A base whose .brelt is a link elsewhere: the guard sees the file there, but the report
  // must not copy that file into a record that is committed and shared.
  make_repo();
  dir.write("secret/key", "PRIVATE KEY\n");
  git({"checkout", "-q", "-b", "evil"});
  git({"rm", "-q", "-r", ".brelt"});
  fs::remove_all(dir.path() / ".brelt");
  ASSERT_EQ(::symlink((dir.path() / "secret").c_str(), (dir.path() / ".brelt").c_str()), 0);
  git({"add", ".brelt"});
  git({"commit", "-q", "-m", "evil"});
  git({"checkout", "-q", "main"});
  ASSERT_TRUE(fs::is_directory(dir.path() / ".brelt"));
  const std::string patch =
      "diff --git a/.brelt/key b/.brelt/key\ndeleted file mode 100644\n--- a/.brelt/key\n"
      "+++ /dev/null\n@@ -1 +0,0 @@\n-PRIVATE KEY\n";
  put_folder("in", patch);
  const RepoState before = state();
  auto r = merge({"in", "--base", "evil"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: merge conflict: .brelt/key\n");
  const std::string text = only_record();
  EXPECT_EQ(text.find("PRIVATE KEY\n---"), std::string::npos) << text;
  EXPECT_NE(text.find("base evil:.brelt/key:\n<is a directory on base>\n"), std::string::npos)
      << text;
  expect_nothing_left(before);
}

TEST_F(MergeGate, CiGate) {
  make_repo();
  // feat's change is in the tree the steps see; they run in the scratch worktree.
  step("10-check", "#!/bin/sh\ngrep -q TWO f.txt && pwd > \"" + (dir.path() / "where").string() +
                       "\"\nhead -c 50000000 /dev/zero\n");
  step(".hidden", "#!/bin/sh\nexit 1\n");
  dir.write("fails.sh", "#!/bin/sh\nexit 1\n");
  ::chmod((dir.path() / "fails.sh").c_str(), 0755);
  ASSERT_EQ(::symlink((dir.path() / "fails.sh").c_str(),
                      (dir.path() / ".brelt/ci/steps/20-link").c_str()),
            0);
  fs::create_directories(dir.path() / ".brelt/ci/steps/30-dir");
  const RepoState before = state();
  auto r = merge({"feat"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string where = dir.read("where");
  EXPECT_EQ(where.find((tmp() / "kelvo-merge-wt-").string()), 0u) << where;
  fs::remove(dir.path() / "where");
  expect_nothing_left(before);

  // A step without the execute bit cannot start: it fails, the later ones never run, and a
  // closed pull request becomes open with a failing ci.
  branch_with("feat2", "h.txt", "h\n");
  put_pr(kPrA, "t", "closed", kTs1, "", "", "");
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", branch_patch("feat2"));
  put_folder("in", branch_patch("feat2"), pr_md(kPrA, "closed"));
  step("15-noexec", "#!/bin/sh\nexit 0\n", 0644);
  step("16-later", "#!/bin/sh\ntouch \"" + (dir.path() / "ran").string() + "\"\n");
  const std::string identity = identity_of(branch_patch("feat2"));
  fs::remove(dir.path() / ".brelt/merges" / records()[0]);
  const RepoState before2 = state();
  auto f = merge({"in"});
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "error: ci fail: 15-noexec\n");
  const std::string text = only_record();
  EXPECT_EQ(text, record(kPrA, false, line_value(text, "created"),
                         "failed at 15-noexec.\npatch: " + identity + "\n"));
  const std::string pr_file = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  EXPECT_EQ(line_value(pr_file, "state"), "open");
  EXPECT_EQ(line_value(pr_file, "ci"), "fail");
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  EXPECT_EQ(dir.read("in/pr.md"), pr_md(kPrA, "closed"));
  expect_nothing_left(before2);
}

TEST_F(MergeGate, MissingStepsDirectoryPasses) {
  make_repo();
  fs::remove_all(dir.path() / ".brelt/ci");
  const RepoState before = state();
  EXPECT_EQ(merge({"feat"}).code, 0);
  expect_nothing_left(before);
}

TEST_F(MergeGate, ScratchCommitKeepsAConfiguredIdentityAndRunsNoHooks) {
  make_repo();
  git({"config", "user.email", "me@example.org"});
  git({"config", "user.name", "Me"});
  // Hooks that would fail, in the hooks directory and in a configured one.
  for (const std::string hooks : {".git/hooks", "myhooks"}) {
    for (const std::string hook : {"pre-commit", "commit-msg", "prepare-commit-msg"}) {
      dir.write(hooks + "/" + hook, "#!/bin/sh\nexit 1\n");
      ::chmod((dir.path() / hooks / hook).c_str(), 0755);
    }
  }
  git({"config", "core.hooksPath", (dir.path() / "myhooks").string()});
  const RepoState before = state();
  auto r = merge({"feat"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string text = only_record();
  const std::string commit = applied_commit(text);
  EXPECT_EQ(show("%an <%ae>", commit), "Me <me@example.org>\n");
  expect_nothing_left(before);
}

TEST_F(MergeGate, PatchTouchingOnlyIgnoredPathsHasNothingToCommit) {
  make_repo();
  dir.write(".gitignore", "build/\n");
  commit_all("ignore");
  put_pr(kPrA, "t", "open", kTs1, "", "", "");
  const std::string pr_before = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  put_folder("in",
             "diff --git a/build/out.txt b/build/out.txt\nnew file mode 100644\n--- /dev/null\n"
             "+++ b/build/out.txt\n@@ -0,0 +1 @@\n+built\n",
             pr_md(kPrA, "open"));
  const RepoState before = state();
  auto r = merge({"in"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: git commit: failed\n");
  EXPECT_EQ(records(), std::vector<std::string>{});
  EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), pr_before);
  expect_nothing_left(before);
}

TEST_F(MergeGate, UsageAndTextWithJqAlone) {
  make_repo();
  const RepoState before = state();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "usage: kelvo merge <folder|zip|branch-name> (try: kelvo merge -h)\n"},
      {{"a", "b"}, "usage: kelvo merge <folder|zip|branch-name> (try: kelvo merge -h)\n"},
      {{"--nope", "feat"}, "usage: unknown flag: --nope (try: kelvo merge -h)\n"},
      {{"no-such-branch"}, "error: branch no-such-branch: not found\n"},
  };
  for (const Case& c : cases) {
    auto r = merge(c.args);
    EXPECT_EQ(r.code, c.err.rfind("usage:", 0) == 0 ? 2 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  auto r = merge({"feat", "--jq", ".pr"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "merged " + line_value(only_record(), "pr") + "\n");
  expect_nothing_left(before);
}

TEST_F(MergeGate, WithoutGit) {
  make_repo();
  put_folder("in", branch_patch("feat"));
  const RepoState before = state();
  // unzip and sh stay reachable; git does not.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  RunOptions opts;
  opts.path_env = bin.string();
  auto r = merge({"in"}, opts);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: git: not found\n");
  EXPECT_EQ(records(), std::vector<std::string>{});
  expect_nothing_left(before);
}

TEST_F(MergeGate, KilledDuringAStepLeavesNothing) {
  make_repo();
  const fs::path mark = dir.path() / "started";
  step("10-wait", "#!/bin/sh\n: > \"" + mark.string() + "\"\nsleep 30\n");
  step("20-never", "#!/bin/sh\n: > \"" + (dir.path() / "ran").string() + "\"\n");
  put_pr(kPrA, "t", "open", kTs1);
  const std::string pr_before = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  const RepoState before = state();
  RunSpec spec = kelvo_spec(dir.path(), {"merge", "feat"});
  spec.env = {{"TMPDIR", tmp().string()}};
  Process child;
  ASSERT_TRUE(child.start(spec).ok());
  ASSERT_TRUE(wait_for_file(mark));
  ::kill(child.pid(), SIGTERM);
  auto waited = child.wait();
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->status.exited);
  EXPECT_EQ(waited->status.code, SIGTERM);
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  EXPECT_EQ(records(), std::vector<std::string>{});
  EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), pr_before);
  fs::remove(mark);
  expect_nothing_left(before);
}

TEST_F(MergeGate, EightAtOnce) {
  make_repo();
  for (int i = 0; i < 8; ++i) {
    branch_with("b" + std::to_string(i), "file" + std::to_string(i) + ".txt", "x\n");
  }
  const RepoState before = state();
  std::vector<RunResult> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = merge({"b" + std::to_string(i)}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 7), "merged ");
  }
  EXPECT_EQ(records().size(), 8u);
  expect_nothing_left(before);
}

}  // namespace
}  // namespace kelvo::e2e
