// The light merge gate against a real repository: the clean path, conflicts, an unknown base,
// landed patches, and after every run no scratch worktree and nothing left in TMPDIR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "pr_fixture.h"

namespace kelvo::e2e {
namespace {

class PrMerge : public PrFixture {
 protected:
  // Creates a pull request from a branch and returns its id.
  std::string create(const std::string& head, const std::string& base = "main") const {
    auto r = kelvo({"pr", "create", "--base", base, "--head", head});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.size() - 1);
  }

  std::string identity_of(const std::string& patch) const {
    RunSpec spec;
    spec.argv = {"git", "patch-id", "--stable"};
    spec.cwd = dir.path().string();
    spec.in = StdinSpec::buffer(patch);
    auto r = run_process(spec);
    EXPECT_TRUE(r && r->status.success());
    return r ? r->out.substr(0, r->out.find(' ')) : "";
  }

  // No scratch worktree is registered and TMPDIR is empty.
  void expect_no_scratch() const {
    const std::string list = git_out({"worktree", "list", "--porcelain"});
    EXPECT_EQ(list.find("worktree "), list.rfind("worktree ")) << list;
    EXPECT_EQ(names_in(tmp()), std::vector<std::string>{});
  }

  std::string record_text(const std::string& name) const {
    return dir.read(".brelt/merges/" + name);
  }
};

TEST_F(PrMerge, CleanPathThenAlreadyLanded) {
  make_repo();
  const std::string id = create("feat");
  const std::string identity = identity_of(dir.read(".brelt/prs/" + id + "/patch.diff"));
  ASSERT_EQ(identity.size(), 40u);
  auto r = kelvo({"pr", "merge", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "merged " + id + "\n");
  EXPECT_EQ(r.err, "");
  const auto records = names_in(".brelt/merges");
  ASSERT_EQ(records.size(), 1u);
  const std::string pr_file = dir.read(".brelt/prs/" + id + "/pr.md");
  const std::string created = line_value(pr_file, "updated");
  EXPECT_EQ(records[0], [&] {
    std::string stamp = created;
    for (char& c : stamp) {
      if (c == ':') c = '-';
    }
    return stamp + ".md";
  }());
  EXPECT_EQ(record_text(records[0]),
            "---\npr: " + id + "\napplied: true\nverdict: pass\nresolved: []\ncreated: " + created +
                "\n---\nclean apply\npatch: " + identity + "\n");
  EXPECT_EQ(line_value(pr_file, "state"), "merged");
  EXPECT_EQ(line_value(pr_file, "ci"), "pass");
  expect_no_scratch();
  // The repository's own checkout is untouched.
  EXPECT_EQ(dir.read("f.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(git_out({"status", "--porcelain", "--", "f.txt"}), "");

  auto again = kelvo({"pr", "merge", id});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "already landed: " + id + "\n");
  EXPECT_EQ(names_in(".brelt/merges").size(), 1u);
  EXPECT_EQ(dir.read(".brelt/prs/" + id + "/pr.md"), pr_file);
  auto j = kelvo({"pr", "merge", "1", "--json"});
  EXPECT_EQ(j.out, "{\"pr\":\"" + id +
                       "\",\"applied\":true,\"verdict\":\"pass\",\"resolved\":[],\"created\":\"" +
                       created + "\"}\n");
  expect_no_scratch();
}

TEST_F(PrMerge, SecondPullRequestWithTheSamePatch) {
  make_repo();
  const std::string first = create("feat");
  const std::string second = create("feat");
  ASSERT_EQ(kelvo({"pr", "merge", first}).code, 0);
  auto r = kelvo({"pr", "merge", second});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "already landed: " + first + "\n");
  const std::string file = dir.read(".brelt/prs/" + second + "/pr.md");
  EXPECT_EQ(line_value(file, "state"), "merged");
  EXPECT_EQ(line_value(file, "ci"), "pass");
  EXPECT_NE(line_value(file, "updated"), "null");
  EXPECT_EQ(names_in(".brelt/merges").size(), 1u);
  expect_no_scratch();
}

TEST_F(PrMerge, JsonOfTheCleanPath) {
  make_repo();
  const std::string id = create("feat");
  auto r = kelvo({"pr", "merge", "1", "--json", "--base", "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string created = line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "created");
  EXPECT_EQ(r.out,
            "{\"number\":1,\"title\":\"feat\",\"state\":\"merged\",\"base\":\"main\","
            "\"head\":\"feat\",\"draft\":false,\"databaseId\":\"" +
                id + "\",\"status\":\"completed\",\"conclusion\":\"success\",\"createdAt\":\"" +
                created + "\"}\n");
}

TEST_F(PrMerge, ConflictRecordsTheFiles) {
  make_repo();
  const std::string id = create("feat");
  dir.write("f.txt", "one\nDOS\nthree\n");
  git({"commit", "-q", "-am", "main moves on"});
  const std::string before = dir.read(".brelt/prs/" + id + "/pr.md");
  const std::string identity = identity_of(dir.read(".brelt/prs/" + id + "/patch.diff"));
  auto r = kelvo({"pr", "merge", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: merge conflict: f.txt\n");
  const auto records = names_in(".brelt/merges");
  ASSERT_EQ(records.size(), 1u);
  const std::string text = record_text(records[0]);
  EXPECT_EQ(text, "---\npr: " + id + "\napplied: false\nverdict: fail\nresolved: []\ncreated: " +
                      line_value(text, "created") + "\n---\nconflict: f.txt\npatch: " + identity +
                      "\n");
  EXPECT_EQ(dir.read(".brelt/prs/" + id + "/pr.md"), before);
  expect_no_scratch();
}

TEST_F(PrMerge, ManyConflictsAreCutToEightNamesAnd160Characters) {
  git({"init", "-q", "-b", "main"});
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("a_rather_long_file_name_" + std::to_string(i) + ".txt");
    dir.write(names.back(), "base\n");
  }
  git({"add", "."});
  git({"commit", "-q", "-m", "c1"});
  git({"checkout", "-q", "-b", "feat"});
  for (const auto& n : names) dir.write(n, "feat\n");
  git({"commit", "-q", "-am", "feat"});
  git({"checkout", "-q", "main"});
  for (const auto& n : names) dir.write(n, "main\n");
  git({"commit", "-q", "-am", "main"});
  const std::string id = create("feat");
  std::string joined;
  for (int i = 0; i < 8; ++i) joined += (i ? ", " : "") + names[i];
  auto r = kelvo({"pr", "merge", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + clip160("merge conflict: " + joined) + "\n");
  const auto records = names_in(".brelt/merges");
  ASSERT_EQ(records.size(), 1u);
  const std::string text = record_text(records[0]);
  EXPECT_NE(text.find("\n---\nconflict: " + joined + "\npatch: "), std::string::npos) << text;
  expect_no_scratch();
}

TEST_F(PrMerge, PatchThatDoesNotApplyWithoutNames) {
  make_repo();
  put_pr(kPrA, "A", "open", kTs1);
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", "not a patch at all\n");
  auto r = kelvo({"pr", "merge", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: merge conflict: patch does not apply\n");
  const auto records = names_in(".brelt/merges");
  ASSERT_EQ(records.size(), 1u);
  const std::string text = record_text(records[0]);
  EXPECT_NE(text.find("\n---\npatch does not apply\npatch: "), std::string::npos) << text;
  expect_no_scratch();
}

TEST_F(PrMerge, RefusalsBeforeAnyRecord) {
  make_repo();
  const std::string patch = git_out({"format-patch", "main..feat", "--stdout"});
  put_pr(kPrA, "unknown base", "open", kTs1);
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", patch);
  put_pr(kPrB, "closed", "closed", kTs2);
  dir.write(".brelt/prs/" + kPrB + "/patch.diff", patch);
  put_pr(kPrC, "no patch", "open", kTs3);
  put_pr(kPrD, "big patch", "open", kTs3);
  dir.write(".brelt/prs/" + kPrD + "/patch.diff", std::string(262145, 'x'));
  // Make A's base unknown: it names a branch that does not exist.
  dir.write(".brelt/prs/" + kPrA + "/pr.md",
            "---\nid: " + kPrA +
                "\ntitle: t\nstate: open\nbase: nope\nhead: feat\ncreated: " + kTs1 + "\n---\n");
  const std::string invalid =
      git_err_line({"worktree", "add", "--detach", (dir.path() / "never").string(), "nope"});
  struct Case {
    std::string ref;
    std::string err;
  };
  const Case cases[] = {
      {kPrA, "error: " + clip160("git worktree: " + invalid) + "\n"},
      {kPrB, "error: pr " + kPrB + ": already closed\n"},
      {kPrC, "error: patch.diff: not found\n"},
      {kPrD, "error: patch.diff: file over 256 KiB cap\n"},
  };
  for (const auto& c : cases) {
    auto r = kelvo({"pr", "merge", c.ref});
    EXPECT_EQ(r.code, 1) << c.ref;
    EXPECT_EQ(r.out, "") << c.ref;
    EXPECT_EQ(r.err, c.err) << c.ref;
    expect_no_scratch();
  }
  EXPECT_FALSE(dir.exists(".brelt/merges"));
  EXPECT_FALSE(dir.exists("never"));
}

TEST_F(PrMerge, WithoutGit) {
  make_repo();
  const std::string id = create("feat");
  RunOptions no_git;
  no_git.path_env = "/nonexistent-kelvo-path";
  auto r = kelvo({"pr", "merge", "1"}, no_git);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: git: not found\n");
  EXPECT_FALSE(dir.exists(".brelt/merges"));
  EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "state"), "open");
  expect_no_scratch();
}

TEST_F(PrMerge, RecordNamesThePullRequestByItsOwnId) {
  // A directory not named by its id: the record must still read back, so that landed patches
  // keep being recognised.
  make_repo();
  put_pr("named", "by name", "open", kTs1, kPrA, "", "body\n");
  dir.write(".brelt/prs/named/patch.diff", git_out({"format-patch", "main..feat", "--stdout"}));
  auto r = kelvo({"pr", "merge", "named"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "merged named\n");
  const auto records = names_in(".brelt/merges");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(line_value(record_text(records[0]), "pr"), kPrA);
  const std::string other = create("feat");
  auto landed = kelvo({"pr", "merge", other});
  EXPECT_EQ(landed.code, 0);
  EXPECT_EQ(landed.out, "already landed: " + kPrA + "\n");
  expect_no_scratch();
}

}  // namespace
}  // namespace kelvo::e2e
