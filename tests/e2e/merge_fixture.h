// The full merge gate's test directory: a real repository with a store, kelvo runs with TMPDIR
// and git's settings inside the directory, and the checks every run ends with: the one record
// of the run, an untouched checkout and no scratch left behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "pr_fixture.h"

namespace kelvo::e2e {

// What the user sees of the repository: checkout, index, HEAD and every ref.
struct RepoState {
  std::string status;
  std::string head;
  std::string refs;
  bool operator==(const RepoState&) const = default;
};

inline void PrintTo(const RepoState& s, std::ostream* os) {
  *os << "status:\n" << s.status << "head: " << s.head << "refs:\n" << s.refs;
}

class MergeGate : public PrFixture {
 protected:
  void SetUp() override {
    PrFixture::SetUp();
    fs::create_directories(dir.path() / "home");
  }

  // kelvo with TMPDIR in the test directory and git's global and system settings out of reach.
  RunResult merge(std::vector<std::string> args, RunOptions opts = {}) const {
    args.insert(args.begin(), "merge");
    opts.env.emplace_back("HOME", (dir.path() / "home").string());
    opts.env.emplace_back("XDG_CONFIG_HOME", (dir.path() / "home").string());
    opts.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    return kelvo(args, opts);
  }

  void commit_all(const std::string& message) const {
    git({"add", "-A", "--", ".", ":!.brelt/merges", ":!tmp"});
    git({"commit", "-q", "-m", message});
  }

  // main with f.txt and an empty store; feat changes f.txt.
  void make_repo() const {
    git({"init", "-q", "-b", "main"});
    dir.write(".brelt/.keep", "");
    dir.write("f.txt", "one\ntwo\nthree\n");
    commit_all("c1");
    branch_with("feat", "f.txt", "one\nTWO\nthree\n");
  }

  // make_repo(), then a stored issue (kIssueA) on main that the branch wipe deletes, beside a
  // change of f.txt, and an open pull request; the issue file's path.
  std::string make_repo_with_wiping_branch() const {
    make_repo();
    const std::string issue = ".brelt/issues/" + kIssueA + "/issue.md";
    dir.write(issue, "---\nid: " + kIssueA + "\n---\nsecret-ish\n");
    commit_all("issue");
    git({"checkout", "-q", "-b", "wipe"});
    git({"rm", "-q", issue});
    dir.write("f.txt", "other\n");
    commit_all("wipe");
    git({"checkout", "-q", "main"});
    put_pr(kPrA, "t", "open", kTs1, "", "", "");
    return issue;
  }

  // A branch off main with one commit that writes `file`.
  void branch_with(const std::string& name, const std::string& file,
                   const std::string& bytes) const {
    git({"checkout", "-q", "-b", name, "main"});
    dir.write(file, bytes);
    commit_all("on " + name);
    git({"checkout", "-q", "main"});
  }

  RepoState state() const {
    return {git_out({"status", "--porcelain", "--", ".", ":!.brelt", ":!tmp"}),
            git_out({"rev-parse", "HEAD"}), git_out({"for-each-ref"})};
  }

  // No scratch worktree is registered, TMPDIR is empty and the user's repository is as it was.
  void expect_nothing_left(const RepoState& before) const {
    expect_no_scratch();
    EXPECT_EQ(state(), before);
  }

  std::string hash_object(const std::string& bytes) const {
    const std::string out = git_with_input({"hash-object", "--stdin"}, bytes);
    return out.substr(0, out.find('\n'));
  }
  // The commit a pass record names.
  static std::string applied_commit(const std::string& text) {
    const size_t body = text.find("\n---\n") + 5;
    EXPECT_EQ(text.substr(body, 9), "applied: ");
    return text.substr(body + 9, 40);
  }
  std::string branch_patch(const std::string& branch, const std::string& base = "main") const {
    return git_out({"format-patch", base + ".." + branch, "--stdout"});
  }

  std::vector<std::string> records() const { return names_in(".brelt/merges"); }
  // The one record of the run, checked to be named after its created time.
  std::string only_record() const {
    const auto names = records();
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    const std::string text = dir.read(".brelt/merges/" + names[0]);
    EXPECT_EQ(names[0], stamp_of(line_value(text, "created")));
    return text;
  }
  static std::string record(const std::string& pr, bool pass, const std::string& created,
                            const std::string& body) {
    return "---\npr: " + pr + "\napplied: " + (pass ? "true" : "false") +
           "\nverdict: " + (pass ? "pass" : "fail") + "\nresolved: []\ncreated: " + created +
           "\n---\n" + body;
  }

  // The section of a patch for one file, as the report quotes it.
  static std::string hunk_of(const std::string& patch, const std::string& file) {
    size_t at = patch.find("diff --git a/" + file + " ");
    EXPECT_NE(at, std::string::npos);
    size_t end = patch.find("diff --git ", at + 1);
    std::string hunk = patch.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (hunk.size() > 4000) hunk = hunk.substr(0, 4000) + "\n...truncated";
    if (hunk.back() != '\n') hunk += '\n';
    return hunk;
  }

  void put_folder(const std::string& rel, const std::string& patch,
                  const std::string& pr_md = "") const {
    dir.write(rel + "/patch.diff", patch);
    if (!pr_md.empty()) dir.write(rel + "/pr.md", pr_md);
  }
  static std::string pr_md(const std::string& id, const std::string& state,
                           const std::string& base = "main", const std::string& head = "feat") {
    return "---\nid: " + id + "\ntitle: t\nstate: " + state + "\nbase: " + base +
           "\nhead: " + head + "\ncreated: " + kTs1 + "\n---\nbody text\n";
  }

  void step(const std::string& name, const std::string& script, mode_t mode = 0755) const {
    dir.write(".brelt/ci/steps/" + name, script);
    ::chmod((dir.path() / ".brelt/ci/steps" / name).c_str(), mode);
  }

  // `git show -s --format=<format> <rev>`.
  std::string show(const std::string& format, const std::string& rev) const {
    return git_out({"show", "-s", "--format=" + format, rev});
  }
};

}  // namespace kelvo::e2e
