// The full merge gate against payloads made to get past it: words that git or unzip could read
// as options, patches that take store files away where the text guard does not look, imports
// that borrow a stored pull request's identity, folders and zips holding links, zips written by
// other tools, and a merge record that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "merge_fixture.h"
#include "pr_fixture.h"
#include "testing/require_program.h"

namespace kelvo::e2e {
namespace {

class MergePayload : public MergeGate {
 protected:
  void SetUp() override {
    MergeGate::SetUp();
    fs::create_directories(bin());
  }

  fs::path bin() const { return dir.path() / "bin"; }

  // The program's path as the search path finds it.
  std::string real(const std::string& name) const {
    RunSpec spec;
    spec.argv = {"sh", "-c", "command -v \"$0\"", name};
    auto r = run_process(spec);
    EXPECT_TRUE(r && r->status.success()) << name;
    return r ? r->out.substr(0, r->out.find('\n')) : "";
  }

  // bin/<name>: `body` run as a shell script with the real program's path in $REAL.
  void fake(const std::string& name, const std::string& body) const {
    dir.write("bin/" + name, "#!/bin/sh\nREAL='" + real(name) + "'\n" + body);
    ::chmod((bin() / name).c_str(), 0755);
  }
  // bin/<name> that writes each of its argument lists as one line to <name>.log, then runs
  // the real program.
  void logging(const std::string& name) const {
    fake(name, "printf '%s\\n' \"$*\" >> '" + (dir.path() / (name + ".log")).string() +
                   "'\nexec \"$REAL\" \"$@\"\n");
  }
  // The lines logged so far, with the test directory as D and the scratch names without their
  // process id and counter; the log starts again.
  std::vector<std::string> take_log(const std::string& name) const {
    std::vector<std::string> lines;
    if (!dir.exists(name + ".log")) return lines;
    const std::string text = dir.read(name + ".log");
    fs::remove(dir.path() / (name + ".log"));
    const std::regex scratch("kelvo-merge-(wt|zip|patch\\.diff)-[0-9]+-[0-9]+");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      for (size_t at; (at = line.find(dir.path().string())) != std::string::npos;) {
        line.replace(at, dir.path().string().size(), "D");
      }
      lines.push_back(std::regex_replace(line, scratch, "kelvo-merge-$1"));
    }
    return lines;
  }
  RunResult merge_faked(std::vector<std::string> args) const {
    RunOptions opts;
    const char* path = std::getenv("PATH");
    opts.path_env = bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    return merge(std::move(args), opts);
  }

  // The identity as the gate computes it: git's patch id, else the object id.
  std::string identity(const std::string& patch) const {
    const std::string id = identity_of(patch);
    return id.size() >= 8 ? id : hash_object(patch);
  }
  std::string sha(const std::string& rev) const {
    std::string out = git_out({"rev-parse", rev});
    return out.substr(0, out.find('\n'));
  }
  void drop_records() const {
    for (const auto& name : records()) fs::remove(dir.path() / ".brelt/merges" / name);
  }
};

// Every place in the gate where a word from the user or from a stored record reaches git or
// unzip: each argument list as the child got it. A word that could read as an option is
// refused before any child sees it; the others stand after "--end-of-options" or "--", or are
// paths that begin with '/', or are commit ids.
TEST_F(MergePayload, NoWordReachesAChildAsAnOption) {
  REQUIRE_PROGRAM("zip");
  make_repo();
  // feat's own tree names its pull request, so the tree lookup runs; "other" moves f.txt under
  // feat's patch, so a run on it reports feat's version of the file.
  git({"checkout", "-q", "feat"});
  dir.write(".brelt/prs/" + kPrB + "/pr.md", pr_md(kPrB, "open"));
  commit_all("feat names its pull request");
  git({"checkout", "-q", "main"});
  branch_with("other", "f.txt", "one\nDOS\nthree\n");
  dir.write("z/patch.diff", branch_patch("feat"));
  RunSpec zip;
  zip.argv = {"zip", "-q", "../-p.zip", "patch.diff"};
  zip.cwd = (dir.path() / "z").string();
  ASSERT_TRUE(run_process(zip).ok());
  logging("git");
  logging("unzip");
  const std::string main_sha = sha("main");
  const std::string other_sha = sha("other");
  const RepoState before = state();

  auto pass = merge_faked({"feat"});
  expect_run(pass, 0, "merged " + kPrB + "\n", "", "branch");
  const std::vector<std::string> branch_log = take_log("git");
  drop_records();
  auto conflict = merge_faked({"feat", "--base", "other"});
  EXPECT_EQ(conflict.err, "error: merge conflict: f.txt\n");
  const std::vector<std::string> conflict_log = take_log("git");
  drop_records();
  auto zipped = merge_faked({"--", "-p.zip"});
  EXPECT_EQ(zipped.code, 0) << zipped.err;
  const std::vector<std::string> unzip_log = take_log("unzip");
  take_log("git");
  expect_nothing_left(before);

  struct Row {
    std::string place;
    const std::vector<std::string>* log;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"branch check", &branch_log, "rev-parse --verify --quiet --end-of-options feat^{commit}"},
      {"tree lookup listing", &branch_log,
       "ls-tree -r --name-only --end-of-options feat -- .brelt/prs"},
      {"tree lookup file", &branch_log, "show --end-of-options feat:.brelt/prs/" + kPrB + "/pr.md"},
      {"branch patch", &branch_log, "format-patch --stdout --end-of-options main..feat"},
      {"base check", &branch_log, "rev-parse --verify --quiet --end-of-options main^{commit}"},
      {"base from --base", &conflict_log,
       "rev-parse --verify --quiet --end-of-options other^{commit}"},
      {"worktree at the base's commit", &branch_log,
       "worktree add --detach -- D/tmp/kelvo-merge-wt " + main_sha},
      {"worktree at --base's commit", &conflict_log,
       "worktree add --detach -- D/tmp/kelvo-merge-wt " + other_sha},
      {"apply check", &branch_log, "apply --check -- D/tmp/kelvo-merge-patch.diff"},
      {"apply", &branch_log, "apply -- D/tmp/kelvo-merge-patch.diff"},
      {"store files at the base", &branch_log,
       "--literal-pathspecs ls-tree -r -z --full-tree --end-of-options " + main_sha + " -- .brelt"},
      {"report's head version", &conflict_log, "show --end-of-options feat:f.txt"},
      {"zip names", &unzip_log, "-Z1 D/-p.zip"},
      {"zip listing", &unzip_log, "-Z -s -T D/-p.zip"},
      {"zip extraction", &unzip_log, "-q -o D/-p.zip -d D/tmp/kelvo-merge-zip"},
  };
  for (const Row& row : rows) {
    EXPECT_NE(std::find(row.log->begin(), row.log->end(), row.line), row.log->end())
        << row.place << ": " << row.line << "\nnot among:\n"
        << ::testing::PrintToString(*row.log);
  }

  // Words that would read as options are refused before any child is started with them.
  dir.write(".brelt/prs/" + kPrC + "/pr.md",
            "---\nid: " + kPrC + "\ntitle: t\nstate: open\nbase: --output=x\nhead: feat\n" +
                "created: " + kTs1 + "\n---\n");
  put_folder("in", branch_patch("feat"), pr_md(kPrA, "open", "\"-x\""));
  const RepoState before_refusals = state();
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> git_log;
  };
  const std::vector<Refusal> refusals = {
      {{"--", "--upload-pack=x"}, "error: branch --upload-pack=x: bad ref\n", {}},
      {{"in", "--base", "-x"}, "error: base -x: bad ref\n", {}},
      {{"in"}, "error: base -x: bad ref\n", {}},
      {{"feat"},
       "error: base --output=x: bad ref\n",
       {"rev-parse --verify --quiet --end-of-options feat^{commit}"}},
  };
  for (const Refusal& c : refusals) {
    expect_run(merge_faked(c.args), 1, "", c.err, c.args.back());
    EXPECT_EQ(take_log("git"), c.git_log) << c.args.back();
  }
  EXPECT_EQ(take_log("unzip"), std::vector<std::string>{});
  EXPECT_FALSE(dir.exists("x"));
  expect_nothing_left(before_refusals);
}

// What git makes of a patch is more than its text shows: the gate judges what the apply did.
// Each payload takes the committed issue file away without a section that the text guard reads
// as deleting it; each ends as the guard's refusal, with its record, and the issue stays.
TEST_F(MergePayload, StoreFilesTakenAwayWhereTheTextGuardDoesNotLook) {
  make_repo();
  const std::string issue = ".brelt/issues/" + kIssueA + "/issue.md";
  const std::string issue_text = "---\nid: " + kIssueA + "\n---\nbody\n";
  dir.write(issue, issue_text);
  commit_all("issue");
  git({"checkout", "-q", "-b", "mv"});
  git({"mv", issue, "gone.md"});
  commit_all("renamed away");
  git({"checkout", "-q", "-b", "del", "main"});
  git({"rm", "-q", issue});
  commit_all("deleted");
  git({"checkout", "-q", "main"});
  const std::string deletion = git_out({"diff", "main", "del"});
  const std::string deleted_hunk = deletion.substr(deletion.find("\ndeleted file mode") + 1);

  // Another prefix than a/ and b/, which git apply strips all the same.
  put_folder("prefixed", git_out({"diff", "--src-prefix=x/", "--dst-prefix=y/", "main", "del"}));
  // Quoted names with an escape where none is needed; git decodes it.
  const std::string quoted = "\"a/\\056brelt/issues/" + kIssueA + "/issue.md\"";
  const std::string quoted_patch =
      "diff --git " + quoted + " \"b/\\056brelt/issues/" + kIssueA + "/issue.md\"\n" + deleted_hunk;
  put_folder("quoted",
             std::string(quoted_patch)
                 .replace(quoted_patch.find("--- a/"), 6 + issue.size(), "--- " + quoted));
  // Nine sections that look like deletions of store files that do not exist (each adds a file
  // whose one line reads "++ /dev/null") fill the text guard's eight places before the real one.
  std::string decoys;
  for (int i = 1; i <= 9; ++i) {
    const std::string name = ".brelt/decoy" + std::to_string(i);
    decoys += "diff --git a/" + name + " b/" + name +
              "\nnew file mode 100644\n--- /dev/null\n+++ b/" + name +
              "\n@@ -0,0 +1 @@\n+++ /dev/null\n";
  }
  put_folder("decoys", decoys + deletion);

  struct Row {
    std::string name;
    std::string arg;
    std::string patch;
    std::string head;  // the head part of the report
    std::string hunk;
    std::string step;  // a step script run in the worktree, if any
  };
  const std::string mv_patch = branch_patch("mv");
  const std::string payload = "head (payload):\n<payload-only; see patch hunk>\n";
  const std::string no_hunk = "<no patch hunk for file>\n";
  const std::vector<Row> rows = {
      {"a branch renames it", "mv", mv_patch, "head mv:" + issue + ":\n<absent on mv>\n",
       hunk_of(mv_patch, issue), ""},
      {"other prefixes", "prefixed", dir.read("prefixed/patch.diff"), payload, no_hunk, ""},
      {"quoted name", "quoted", dir.read("quoted/patch.diff"), payload, no_hunk, ""},
      {"nine decoys first", "decoys", decoys + deletion, payload, hunk_of(decoys + deletion, issue),
       ""},
      // The steps run the patch's own code (its tests, its build) in the worktree.
      {"a step takes it away", "feat", branch_patch("feat"),
       "head feat:" + issue + ":\n<absent on feat>\n", no_hunk, "#!/bin/sh\nrm " + issue + "\n"},
  };
  const RepoState before = state();
  for (const Row& row : rows) {
    if (!row.step.empty()) step("10-step", row.step);
    expect_run(merge({row.arg}), 1, "", "error: merge conflict: " + issue + "\n", row.name);
    fs::remove_all(dir.path() / ".brelt/ci");
    const std::string text = only_record();
    EXPECT_EQ(text, record(line_value(text, "pr"), false, line_value(text, "created"),
                           "conflict: " + issue + "\npatch: " + identity(row.patch) +
                               "\n---\nfile: " + issue + "\nbase main:" + issue + ":\n" +
                               issue_text + row.head + "patch:\n" + row.hunk))
        << row.name;
    drop_records();
    EXPECT_EQ(dir.read(issue), issue_text);
    expect_nothing_left(before);
  }
}

// The store of a project that lives in a subdirectory of its repository is guarded where it is.
TEST_F(MergePayload, StoreInASubdirectoryIsGuardedWhereItLies) {
  git({"init", "-q", "-b", "main"});
  const std::string issue = "sub/.brelt/issues/" + kIssueA + "/issue.md";
  dir.write(issue, "kept\n");
  dir.write("sub/f.txt", "f\n");
  commit_all("base");
  git({"rm", "-q", issue});
  const std::string patch = git_out({"diff", "--cached", "--src-prefix=x/", "--dst-prefix=y/"});
  git({"reset", "-q", "--hard"});
  dir.write("sub/in/patch.diff", patch);
  const RepoState before = state();
  RunOptions opts;
  opts.env = {{"TMPDIR", tmp().string()},
              {"HOME", (dir.path() / "home").string()},
              {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = run_kelvo(dir.path() / "sub", {"merge", "in"}, opts);
  expect_run(r, 1, "", "error: merge conflict: " + issue + "\n", "subdirectory");
  EXPECT_EQ(names_in("sub/.brelt/merges").size(), 1u);
  EXPECT_EQ(dir.read(issue), "kept\n");
  fs::remove_all(dir.path() / "sub/.brelt/merges");
  expect_nothing_left(before);
}

// A stored pull request takes a run's outcome only when the gated patch is its own: the
// identity of its stored patch, or the branch the store holds it open for. A payload that
// names it otherwise is gated as a pull request of its own, under a fresh id that the answer
// and the record name, and the stored one stays as it was.
TEST_F(MergePayload, AnImportCannotBorrowAStoredPullRequest) {
  make_repo();
  const std::string v = kPrA;
  const std::string differs = "warning: pr " + v +
                              ": patch differs from the stored one; left "
                              "unchanged\n";
  const std::string tree_pr = ".brelt/prs/" + v + "/pr.md";
  branch_with("evil1", "e1.txt", "1\n");
  branch_with("evil2", tree_pr, pr_md(v, "open", "main", "evil2"));      // the tree names it
  branch_with("evil3", tree_pr, pr_md(v, "open", "main", "elsewhere"));  // only the patch does
  branch_with("evil4", "e4.txt", "4\n");
  branch_with("evil5", "e5.txt", "5\n");
  branch_with("evil6", "e6.txt", "6\n");
  branch_with("evil7", "e7.txt", "7\n");
  // V: open for feat, with feat's patch as its own.
  const std::string v_patch = branch_patch("feat");
  put_pr(v, "t", "open", kTs1);
  dir.write(".brelt/prs/" + v + "/patch.diff", v_patch);
  const std::string v_file = dir.read(".brelt/prs/" + v + "/pr.md");

  put_folder("f1", branch_patch("evil1"), pr_md(v, "open", "main", "other"));
  // evil4's patch lands first under a fresh id; then a folder names V with it.
  put_folder("f4-first", branch_patch("evil4"));
  auto first = merge({"f4-first"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string fresh = first.out.substr(7, 36);
  put_folder("f4", branch_patch("evil4"), pr_md(v, "open", "main", "other"));
  // A landed record that names V for evil5's patch.
  dir.write(
      ".brelt/merges/landed.md",
      record(v, true, kTs2, "applied: x\npatch: " + identity(branch_patch("evil5")) + "\npass.\n"));
  // A folder of a pull request not in the store whose head is V's branch.
  put_folder("f6", branch_patch("evil6"), pr_md(kPrC, "open", "main", "feat"));
  put_folder("f7", branch_patch("evil7"), pr_md(v, "open", "main", "other"));
  // V's own change as a plain diff, without the commit around it: other bytes, the same
  // identity.
  const std::string own = git_out({"diff", "main", "feat"});
  ASSERT_NE(own, v_patch);
  put_folder("own", own, pr_md(v, "open", "main", "other"));

  struct Row {
    std::string name;
    std::string arg;
    std::string out, err;   // kNew stands for the fresh id
    std::string record_pr;  // the new record's pr, or kNew; empty: no record
    std::function<void()> before;
  };
  const std::string kNew = "<new>";
  const std::vector<Row> rows = {
      {"a folder's pr.md names it", "f1", "merged <new>\n", differs, kNew, {}},
      {"the branch's tree names it", "evil2", "merged <new>\n", differs, kNew, {}},
      {"the branch's patch names it", "evil3", "merged <new>\n", differs, kNew, {}},
      {"landed, the import names it", "f4", "already landed: " + fresh + "\n", differs, "", {}},
      {"landed, the landed record names it",
       "evil5",
       "already landed: " + v + "\n",
       differs,
       "",
       {}},
      {"a folder's head is its branch", "f6", "merged " + kPrC + "\n", differs, kPrC, {}},
      {"ci fails", "f7", "", differs + "error: ci fail: 10-fail\n", kNew,
       [&] { step("10-fail", "#!/bin/sh\nexit 1\n"); }},
  };
  const RepoState before = state();
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const Row& row : rows) {
    if (row.before) row.before();
    const auto had = records();
    const RunResult r = merge({row.arg});
    EXPECT_EQ(dir.read(".brelt/prs/" + v + "/pr.md"), v_file) << row.name;
    std::vector<std::string> added;
    for (const auto& name : records()) {
      if (std::find(had.begin(), had.end(), name) == had.end()) added.push_back(name);
    }
    ASSERT_EQ(added.size(), row.record_pr.empty() ? 0u : 1u) << row.name;
    std::string out = row.out;
    if (!added.empty()) {
      const std::string pr = line_value(dir.read(".brelt/merges/" + added[0]), "pr");
      if (row.record_pr == kNew) {
        EXPECT_TRUE(std::regex_match(pr, uuid4)) << row.name << ": " << pr;
        EXPECT_NE(pr, v) << row.name;
        EXPECT_NE(pr, fresh) << row.name;
        if (size_t at = out.find(kNew); at != std::string::npos) out.replace(at, kNew.size(), pr);
      } else {
        EXPECT_EQ(pr, row.record_pr) << row.name;
      }
    }
    expect_run(r, row.out.empty() ? 1 : 0, out, row.err, row.name);
    expect_nothing_left(before);
  }
  fs::remove_all(dir.path() / ".brelt/ci");

  // Its own patch marks it.
  expect_run(merge({"own"}), 0, "merged " + v + "\n", "", "own patch");
  const std::string marked = dir.read(".brelt/prs/" + v + "/pr.md");
  EXPECT_EQ(line_value(marked, "state"), "merged");
  EXPECT_EQ(line_value(marked, "ci"), "pass");
  expect_nothing_left(before);
}

// A folder whose pr.md is a stored pull request's, with another patch (or one where the store
// keeps none): whatever the outcome, the answer, the record and the scratch commit name a fresh
// id of the payload's own, the stored pull request and the folder stay as they were, and an
// outcome that would have changed the stored one warns that it did not.
TEST_F(MergePayload, AnotherPatchUnderAStoredPullRequestsIdIsGatedUnderAFreshId) {
  make_repo();
  branch_with("o1", "o1.txt", "1\n");
  branch_with("o2", "o2.txt", "2\n");
  branch_with("o3", "o3.txt", "3\n");
  // V keeps feat's patch; W keeps none.
  put_pr(kPrA, "t", "open", kTs1);
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", branch_patch("feat"));
  put_pr(kPrB, "t", "open", kTs2);
  const std::string v_file = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  const std::string w_file = dir.read(".brelt/prs/" + kPrB + "/pr.md");
  const std::string differs =
      "warning: pr " + kPrA + ": patch differs from the stored one; left unchanged\n";
  const std::string clash =
      "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n one\n-zwei\n"
      "+drei\n three\n";

  struct Row {
    std::string name;
    std::string stored;  // the id the folder's pr.md names
    std::string patch;
    std::string step;  // a step script, if any
    int code;
    std::string out;  // "<new>" stands for the fresh id
    std::string err;
    std::string body_head;  // the record's body begins so; "<commit>" for the commit
  };
  const std::vector<Row> rows = {
      {"pass", kPrA, branch_patch("o1"), "", 0, "merged <new>\n", differs,
       "applied: <commit>\npatch: " + identity(branch_patch("o1")) + "\npass.\n"},
      {"pass, nothing stored to compare", kPrB, branch_patch("o2"), "", 0, "merged <new>\n",
       "warning: pr " + kPrB + ": no stored patch to compare; left unchanged\n",
       "applied: <commit>\npatch: " + identity(branch_patch("o2")) + "\npass.\n"},
      {"ci fails", kPrA, branch_patch("o3"), "#!/bin/sh\nexit 1\n", 1, "",
       differs + "error: ci fail: 10-fail\n",
       "failed at 10-fail.\npatch: " + identity(branch_patch("o3")) + "\n"},
      {"conflict", kPrA, clash, "", 1, "", "error: merge conflict: f.txt\n",
       "conflict: f.txt\npatch: " + identity(clash) + "\n---\nfile: f.txt\n"},
  };
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (size_t i = 0; i < rows.size(); ++i) {
    put_folder("in" + std::to_string(i), rows[i].patch,
               pr_md(rows[i].stored, "open", "main", "other"));
  }
  const RepoState before = state();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string folder = "in" + std::to_string(i);
    if (!row.step.empty()) step("10-fail", row.step);
    const RunResult r = merge({folder});
    fs::remove_all(dir.path() / ".brelt/ci");
    const std::string text = only_record();
    const std::string id = line_value(text, "pr");
    EXPECT_TRUE(std::regex_match(id, uuid4)) << row.name << ": " << id;
    EXPECT_NE(id, kPrA) << row.name;
    EXPECT_NE(id, kPrB) << row.name;
    std::string out = row.out;
    if (!out.empty()) out.replace(out.find("<new>"), 5, id);
    expect_run(r, row.code, out, row.err, row.name);
    std::string body = row.body_head;
    if (size_t at = body.find("<commit>"); at != std::string::npos) {
      const std::string commit = applied_commit(text);
      body.replace(at, 8, commit);
      EXPECT_EQ(show("%s", commit), "merge " + id + "\n") << row.name;
    }
    const std::string want = record(id, row.code == 0, line_value(text, "created"), body);
    EXPECT_EQ(text.substr(0, want.size()), want) << row.name;
    if (row.code == 0) {
      EXPECT_EQ(text, want) << row.name;
    }
    EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), v_file) << row.name;
    EXPECT_EQ(dir.read(".brelt/prs/" + kPrB + "/pr.md"), w_file) << row.name;
    EXPECT_EQ(pr_dirs(), (std::vector<std::string>{kPrA, kPrB})) << row.name;
    // The folder names a pull request the run did not gate: it is not marked merged.
    EXPECT_EQ(dir.read(folder + "/pr.md"), pr_md(row.stored, "open", "main", "other")) << row.name;
    drop_records();
    expect_nothing_left(before);
  }
}

// A folder from outside is read without following links: a link could bring in any file its
// reader may open, and a failing apply copies the patch into a committed record.
TEST_F(MergePayload, FolderFilesAreNeverReadThroughALink) {
  make_repo();
  dir.write("secret", "PRIVATE KEY\n");
  fs::create_directories(dir.path() / "l1");
  fs::create_symlink(dir.path() / "secret", dir.path() / "l1/patch.diff");
  put_folder("l2", branch_patch("feat"));
  fs::create_symlink(dir.path() / "secret", dir.path() / "l2/pr.md");
  fs::create_directories(dir.path() / "fifo");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo/patch.diff").c_str(), 0600), 0);
  const RepoState before = state();
  struct Row {
    std::string arg, err;
  };
  for (const Row& row : std::vector<Row>{{"l1", "error: patch.diff: is a link\n"},
                                         {"l2", "error: pr.md: is a link\n"},
                                         {"fifo", "error: patch.diff: io error\n"}}) {
    expect_run(merge({row.arg}), 1, "", row.err, row.arg);
  }
  EXPECT_EQ(records(), std::vector<std::string>{});
  expect_nothing_left(before);
}

// Zips written by other tools: what unzip restores as plain files and directories is taken,
// anything else is refused, also when the listing did not show it.
TEST_F(MergePayload, ZipsFromOtherTools) {
  REQUIRE_PROGRAM("python3");
  REQUIRE_PROGRAM("zip");
  make_repo();
  const std::string patch = branch_patch("feat");
  dir.write("feat.diff", patch);
  dir.write("secret", "PRIVATE KEY\n");
  // Python's zipfile.writestr: entries without file-type bits, or with a pipe's mode (both
  // restored as plain files), or with a symbolic link's mode.
  const std::string script =
      "import sys, zipfile\n"
      "patch = open('feat.diff').read()\n"
      "with zipfile.ZipFile('plain.zip', 'w') as z:\n"
      "    z.writestr('pr/', '')\n"
      "    z.writestr('pr/patch.diff', patch)\n"
      "    i = zipfile.ZipInfo('pr/pr.md')\n"
      "    i.create_system = 3\n"
      "    i.external_attr = 0o010644 << 16\n"
      "    z.writestr(i, sys.argv[1])\n"
      "with zipfile.ZipFile('link.zip', 'w') as z:\n"
      "    i = zipfile.ZipInfo('patch.diff')\n"
      "    i.create_system = 3\n"
      "    i.external_attr = 0o120777 << 16\n"
      "    z.writestr(i, 'secret')\n";
  RunSpec py;
  py.argv = {"python3", "-c", script, pr_md(kPrA, "open")};
  py.cwd = dir.path().string();
  auto made = run_process(py);
  ASSERT_TRUE(made.ok() && made->status.success());
  // zip's own link, stored as a link.
  fs::create_directories(dir.path() / "zl");
  fs::create_symlink(dir.path() / "secret", dir.path() / "zl/patch.diff");
  RunSpec zip;
  zip.argv = {"zip", "-q", "-y", "../zip-link.zip", "patch.diff"};
  zip.cwd = (dir.path() / "zl").string();
  ASSERT_TRUE(run_process(zip).ok());
  // An unzip that restores a link the listing did not show.
  dir.write("zp/patch.diff", patch);
  zip.argv = {"zip", "-q", "../planted.zip", "patch.diff"};
  zip.cwd = (dir.path() / "zp").string();
  ASSERT_TRUE(run_process(zip).ok());
  fake("unzip", "\"$REAL\" \"$@\" || exit\ncase \"$1\" in -q) ln -s '" +
                    (dir.path() / "secret").string() + "' \"$5/notes\" ;; esac\n");
  const RepoState before = state();

  expect_run(merge({"link.zip"}), 1, "", "error: zip: bad entry patch.diff\n", "python link");
  expect_run(merge({"zip-link.zip"}), 1, "", "error: zip: bad entry patch.diff\n", "zip link");
  expect_run(merge_faked({"planted.zip"}), 1, "", "error: zip: bad entry notes\n", "planted");
  EXPECT_EQ(records(), std::vector<std::string>{});
  expect_nothing_left(before);
  expect_run(merge({"plain.zip"}), 0, "merged " + kPrA + "\n", "", "python");
  EXPECT_EQ(line_value(only_record(), "pr"), kPrA);
  expect_nothing_left(before);
}

// The merge record is the one place that names a gated commit: a pass whose record cannot be
// written is no pass, and marks nothing; a refusal keeps its answer and says the record is
// missing.
TEST_F(MergePayload, AMergeRecordThatCannotBeWritten) {
  make_repo();
  branch_with("other", "f.txt", "one\nDOS\nthree\n");
  put_pr(kPrA, "t", "open", kTs1);
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", branch_patch("feat"));
  put_folder("in", branch_patch("feat"), pr_md(kPrA, "open"));
  const std::string pr_file = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  dir.write(".brelt/merges", "not a directory\n");
  const RepoState before = state();

  for (const std::string arg : {"feat", "in"}) {
    auto r = merge({arg});
    const std::string lead = "error: merges: io error; merged commit ";
    ASSERT_GE(r.err.size(), lead.size() + 40) << r.err;
    const std::string commit = r.err.substr(lead.size(), 40);
    expect_run(r, 1, "", lead + commit + " is not recorded\n", arg);
    // The commit it names is the gated one.
    EXPECT_EQ(show("%P%n%s", commit), sha("main") + "\nmerge " + kPrA + "\n");
    EXPECT_EQ(git_out({"diff", "--name-only", "main", commit}), "f.txt\n");
    EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), pr_file) << arg;
    EXPECT_EQ(dir.read("in/pr.md"), pr_md(kPrA, "open")) << arg;
    expect_nothing_left(before);
  }

  const std::string warning = "warning: merges: io error; the fail record is not written\n";
  expect_run(merge({"feat", "--base", "other"}), 1, "", warning + "error: merge conflict: f.txt\n",
             "conflict");
  EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), pr_file);
  step("10-fail", "#!/bin/sh\nexit 1\n");
  expect_run(merge({"feat"}), 1, "", warning + "error: ci fail: 10-fail\n", "ci fail");
  // What the run found is still the pull request's state.
  const std::string failed = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  EXPECT_EQ(line_value(failed, "state"), "open");
  EXPECT_EQ(line_value(failed, "ci"), "fail");
  EXPECT_EQ(dir.read(".brelt/merges"), "not a directory\n");
  expect_nothing_left(before);
}

}  // namespace
}  // namespace kelvo::e2e
