// The light merge gate against a real repository: the clean path, conflicts, an unknown base,
// landed patches, and after every run no scratch worktree and nothing left in TMPDIR.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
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
  EXPECT_EQ(records[0], stamp_of(created));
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

TEST_F(PrMerge, RecordThatCannotBeWrittenLeavesThePullRequestOpen) {
  make_repo();
  const std::string id = create("feat");
  const std::string before = dir.read(".brelt/prs/" + id + "/pr.md");
  dir.write(".brelt/merges", "not a directory\n");
  auto r = kelvo({"pr", "merge", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The message names the record the gate meant to write, after the time of the check.
  const std::string stamp = r.err.substr(7, 30);
  EXPECT_EQ(r.err, "error: " + stamp + ".md: io error\n");
  EXPECT_EQ(stamp.size(), 30u);
  EXPECT_EQ(stamp.substr(10, 1) + stamp.substr(13, 1) + stamp.substr(16, 1) + stamp.back(), "T--Z")
      << stamp;
  EXPECT_EQ(dir.read(".brelt/prs/" + id + "/pr.md"), before);
  EXPECT_EQ(dir.read(".brelt/merges"), "not a directory\n");
  expect_no_scratch();

  // Once records can be written again, the gate runs as if it had never been tried.
  fs::remove(dir.path() / ".brelt/merges");
  auto again = kelvo({"pr", "merge", "1"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "merged " + id + "\n");
  EXPECT_EQ(names_in(".brelt/merges").size(), 1u);
  EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "state"), "merged");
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

TEST_F(PrMerge, ScratchPatchFileCannotBeWritten) {
  make_repo();
  const std::string id = create("feat");
  const std::string before = dir.read(".brelt/prs/" + id + "/pr.md");
  dir.write("plain-file", "x");
  // TMPDIR names nothing, or a file: the patch file has nowhere to go.
  for (const std::string& tmpdir :
       {(dir.path() / "no-such-dir").string(), (dir.path() / "plain-file").string()}) {
    RunOptions opts;
    opts.env.emplace_back("TMPDIR", tmpdir);
    auto r = run_kelvo(dir.path(), {"pr", "merge", "1"}, opts);
    EXPECT_EQ(r.code, 1) << tmpdir;
    EXPECT_EQ(r.out, "") << tmpdir;
    EXPECT_EQ(r.err, "error: tmp: io error\n") << tmpdir;
    EXPECT_FALSE(dir.exists(".brelt/merges"));
    EXPECT_EQ(dir.read(".brelt/prs/" + id + "/pr.md"), before);
    expect_no_scratch();
  }
  EXPECT_FALSE(dir.exists("no-such-dir"));
  EXPECT_EQ(dir.read("plain-file"), "x");
}

TEST_F(PrMerge, RepositoryWithoutCommits) {
  git({"init", "-q", "-b", "main"});
  put_pr(kPrA, "A", "open", kTs1);
  dir.write(".brelt/prs/" + kPrA + "/patch.diff",
            "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n");
  const std::string invalid =
      git_err_line({"worktree", "add", "--detach", (dir.path() / "never").string(), "main"});
  auto r = kelvo({"pr", "merge", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + clip160("git worktree: " + invalid) + "\n");
  EXPECT_FALSE(dir.exists(".brelt/merges"));
  EXPECT_FALSE(dir.exists("never"));
  expect_no_scratch();
}

TEST_F(PrMerge, LandedWhateverTheLineEnds) {
  // The same change sent again as a patch file with CRLF line ends is known as landed.
  make_repo();
  const std::string first = create("feat");
  ASSERT_EQ(kelvo({"pr", "merge", first}).code, 0);
  std::string crlf;
  for (char c : dir.read(".brelt/prs/" + first + "/patch.diff")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  dir.write("again.patch", crlf);
  auto created = kelvo({"pr", "create", "--base", "main", "--head", "again.patch"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string second = created.out.substr(0, created.out.size() - 1);
  auto r = kelvo({"pr", "merge", second, "--json", "--jq", ".pr"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\"" + first + "\"\n");
  EXPECT_EQ(line_value(dir.read(".brelt/prs/" + second + "/pr.md"), "state"), "merged");
  EXPECT_EQ(names_in(".brelt/merges").size(), 1u);
  expect_no_scratch();
}

TEST_F(PrMerge, KilledInTheMiddleLeavesNoScratch) {
  // A git that waits at one command until the test lets it go, then runs the real one: the
  // kill lands while the scratch worktree and patch file exist.
  make_repo();
  const std::string id = create("feat");
  const std::string before = dir.read(".brelt/prs/" + id + "/pr.md");
  const fs::path bin = dir.path() / "bin";
  dir.write("bin/git",
            "#!/bin/sh\n"
            "for a in \"$@\"; do\n"
            "  if [ \"$a\" = \"$HOLD_AT\" ]; then\n"
            "    : > \"$HOLD_MARK\"\n"
            "    while [ ! -e \"$HOLD_GO\" ]; do sleep 0.01; done\n"
            "    break\n"
            "  fi\n"
            "done\n"
            "exec " +
                real_git(bin.string()) + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  struct Case {
    std::string hold_at;  // the git argument the run is held at
    int sig;
    bool ignored;  // the signal is ignored when kelvo starts, as under nohup
  };
  // The ignored case comes last: it lets the gate run to its end.
  const Case cases[] = {{"apply", SIGTERM, false},
                        {"apply", SIGINT, false},
                        {"add", SIGHUP, false},
                        {"add", SIGTERM, false},
                        {"apply", SIGHUP, true}};
  for (const auto& c : cases) {
    const std::string what = c.hold_at + " " + std::to_string(c.sig);
    fs::remove(dir.path() / "mark");
    fs::remove(dir.path() / "go");
    RunSpec spec = kelvo_spec(dir.path(), {"pr", "merge", "1"});
    spec.out = OutputSpec::capture();
    spec.err = OutputSpec::capture();
    const char* path = std::getenv("PATH");
    spec.env = {{"TMPDIR", tmp().string()},
                {"PATH", bin.string() + ":" + (path ? path : "")},
                {"HOLD_AT", c.hold_at},
                {"HOLD_MARK", (dir.path() / "mark").string()},
                {"HOLD_GO", (dir.path() / "go").string()}};
    Process p;
    ASSERT_TRUE(start_with_signal(p, spec, c.sig, c.ignored ? SIG_IGN : SIG_DFL));
    ASSERT_TRUE(wait_for_file(dir.path() / "mark")) << what;
    EXPECT_EQ(::kill(p.pid(), c.sig), 0);
    // Let the held git finish only once kelvo has taken the signal.
    EXPECT_TRUE(eventually([&] { return !signal_pending(p.pid(), c.sig); })) << what;
    dir.write("go", "");
    auto r = p.wait();
    ASSERT_TRUE(r.ok());
    if (c.ignored) {
      EXPECT_TRUE(r->status.success()) << what << ": " << r->err;
      EXPECT_EQ(r->out, "merged " + id + "\n") << what;
      EXPECT_EQ(names_in(".brelt/merges").size(), 1u);
      expect_no_scratch();
      continue;
    }
    EXPECT_FALSE(r->status.exited) << what << ": " << r->err;
    EXPECT_EQ(r->status.code, c.sig) << what;
    EXPECT_EQ(r->out, "") << what;
    EXPECT_FALSE(dir.exists(".brelt/merges")) << what;
    EXPECT_EQ(dir.read(".brelt/prs/" + id + "/pr.md"), before) << what;
    expect_no_scratch();
  }
}

}  // namespace
}  // namespace kelvo::e2e
