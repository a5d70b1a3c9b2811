// A test directory for the pr verbs: a real git repository, pull-request files written by
// hand, and kelvo runs with TMPDIR inside the directory so that scratch leftovers show.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;

inline const std::string kTs1 = "2026-01-01T00:00:01.000000000Z";
inline const std::string kTs2 = "2026-01-01T00:00:02.000000000Z";
inline const std::string kTs3 = "2026-01-01T00:00:03.000000000Z";
inline const std::string kPrA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline const std::string kPrB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
inline const std::string kPrC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
inline const std::string kPrD = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
inline const std::string kIssueA = "11111111-1111-4111-8111-111111111111";
inline const std::string kIssueB = "22222222-2222-4222-8222-222222222222";
inline const std::string kIssueC = "33333333-3333-4333-9333-333333333333";

inline std::string clip160(const std::string& s) { return s.substr(0, 160); }

// The name of the merge record made at `created`: the time with its colons as dashes.
inline std::string stamp_of(std::string created) {
  for (char& c : created) {
    if (c == ':') c = '-';
  }
  return created + ".md";
}

// The first git on PATH, the way a shell would find it, passing over the directory `skip`
// (where a test puts a git of its own that runs this one).
inline std::string real_git(const std::string& skip = "") {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    if (colon == std::string::npos) colon = rest.size();
    const std::string d = rest.substr(start, colon - start);
    start = colon + 1;
    if (d.empty() || d == skip) continue;
    const std::string candidate = d + "/git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "git";
}

class PrFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    RunSpec spec;
    spec.argv = {"git", "--version"};
    auto r = run_process(spec);
    if (!r || !r->status.success()) {
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << "git missing";
      GTEST_SKIP() << "git missing";
    }
  }

  fs::path tmp() const { return dir.path() / "tmp"; }

  // kelvo in the directory, with TMPDIR set to tmp().
  RunResult kelvo(const std::vector<std::string>& args, RunOptions opts = {}) const {
    opts.env.emplace_back("TMPDIR", tmp().string());
    return run_kelvo(dir.path(), args, opts);
  }

  RunOutput git_run(const std::vector<std::string>& args) const {
    RunSpec spec;
    spec.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@e"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir.path().string();
    auto r = run_process(spec);
    EXPECT_TRUE(r.ok());
    return r ? std::move(r).value() : RunOutput{};
  }
  void git(const std::vector<std::string>& args) const {
    auto r = git_run(args);
    EXPECT_TRUE(r.status.success()) << args[0] << ": " << r.err;
  }
  // What `git <args>` prints with `input` on its standard input (no settings added).
  std::string git_with_input(const std::vector<std::string>& args, const std::string& input) const {
    RunSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir.path().string();
    spec.in = StdinSpec::buffer(input);
    auto r = run_process(spec);
    EXPECT_TRUE(r && r->status.success());
    return r ? r->out : "";
  }
  // The patch's id as `git patch-id --stable` gives it.
  std::string identity_of(const std::string& patch) const {
    const std::string out = git_with_input({"patch-id", "--stable"}, patch);
    return out.substr(0, out.find(' '));
  }
  std::string git_out(const std::vector<std::string>& args) const {
    auto r = git_run(args);
    EXPECT_TRUE(r.status.success()) << r.err;
    return r.out;
  }
  // The first line of a failing git's error, trimmed.
  std::string git_err_line(const std::vector<std::string>& args) const {
    auto r = git_run(args);
    EXPECT_FALSE(r.status.success());
    std::string line = r.err.substr(0, r.err.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // main with f.txt, and the branch feat one commit ahead changing it.
  void make_repo() const {
    git({"init", "-q", "-b", "main"});
    dir.write("f.txt", "one\ntwo\nthree\n");
    git({"add", "f.txt"});
    git({"commit", "-q", "-m", "c1"});
    git({"checkout", "-q", "-b", "feat"});
    dir.write("f.txt", "one\nTWO\nthree\n");
    git({"commit", "-q", "-am", "c2"});
    git({"checkout", "-q", "main"});
  }

  // A pull request file in prs/<dir_name>/pr.md; the record's id is `id` or the directory name.
  void put_pr(const std::string& dir_name, const std::string& title, const std::string& state,
              const std::string& created, const std::string& id = "", const std::string& extra = "",
              const std::string& body = "") const {
    dir.write(".brelt/prs/" + dir_name + "/pr.md", "---\nid: " + (id.empty() ? dir_name : id) +
                                                       "\ntitle: " + title + "\nstate: " + state +
                                                       "\nbase: main\nhead: feat\n" + extra +
                                                       "created: " + created + "\n---\n" + body);
  }

  std::vector<std::string> names_in(const fs::path& rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / rel, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> pr_dirs() const { return names_in(".brelt/prs"); }
  // No scratch worktree is registered and TMPDIR is empty.
  void expect_no_scratch() const {
    const std::string list = git_out({"worktree", "list", "--porcelain"});
    EXPECT_EQ(list.find("worktree "), list.rfind("worktree ")) << list;
    EXPECT_EQ(names_in(tmp()), std::vector<std::string>{});
  }

  TempDir dir;
};

}  // namespace kelvo::e2e
