// Many kelvo processes on one repository at once: concurrent light gates keep every record
// and leave no scratch behind; concurrent creates all load and number.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "pr_fixture.h"

namespace kelvo::e2e {
namespace {

constexpr int kProcs = 8;

class PrStress : public PrFixture {
 protected:
  // Starts every argument list as its own kelvo at once, then waits for all of them.
  std::vector<RunOutput> run_all(const std::vector<std::vector<std::string>>& runs) const {
    std::vector<std::unique_ptr<Process>> procs;
    for (const auto& args : runs) {
      RunSpec spec;
      spec.argv = {kelvo_binary()};
      spec.argv.insert(spec.argv.end(), args.begin(), args.end());
      spec.cwd = dir.path().string();
      spec.env = {{"TMPDIR", tmp().string()}};
      procs.push_back(std::make_unique<Process>());
      EXPECT_TRUE(procs.back()->start(spec).ok());
    }
    std::vector<RunOutput> outs;
    for (auto& p : procs) {
      auto r = p->wait();
      outs.push_back(r ? std::move(r).value() : RunOutput{});
    }
    return outs;
  }
};

TEST_F(PrStress, EightGatesAtOnceTwiceOver) {
  git({"init", "-q", "-b", "main"});
  for (int i = 0; i < 2 * kProcs; ++i) dir.write("f" + std::to_string(i) + ".txt", "base\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "c1"});
  // One branch per pull request, each changing a file of its own.
  std::vector<std::string> ids;
  for (int i = 0; i < 2 * kProcs; ++i) {
    const std::string b = "b" + std::to_string(i);
    git({"checkout", "-q", "-b", b, "main"});
    dir.write("f" + std::to_string(i) + ".txt", "changed\n");
    git({"commit", "-q", "-am", b});
    auto r = kelvo({"pr", "create", "--base", "main", "--head", b});
    ASSERT_EQ(r.code, 0) << r.err;
    ids.push_back(r.out.substr(0, r.out.size() - 1));
  }
  git({"checkout", "-q", "main"});
  for (int round = 0; round < 2; ++round) {
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < kProcs; ++i) runs.push_back({"pr", "merge", ids[round * kProcs + i]});
    const auto outs = run_all(runs);
    for (int i = 0; i < kProcs; ++i) {
      EXPECT_TRUE(outs[i].status.success()) << outs[i].err;
      EXPECT_EQ(outs[i].out, "merged " + ids[round * kProcs + i] + "\n");
    }
    const auto records = names_in(".brelt/merges");
    EXPECT_EQ(records.size(), static_cast<size_t>((round + 1) * kProcs));
    std::set<std::string> recorded;
    for (const auto& name : records) {
      recorded.insert(line_value(dir.read(".brelt/merges/" + name), "pr"));
    }
    for (int i = 0; i < (round + 1) * kProcs; ++i) {
      EXPECT_EQ(recorded.count(ids[i]), 1u) << ids[i];
      EXPECT_EQ(line_value(dir.read(".brelt/prs/" + ids[i] + "/pr.md"), "state"), "merged");
    }
    const std::string list = git_out({"worktree", "list", "--porcelain"});
    EXPECT_EQ(list.find("worktree "), list.rfind("worktree ")) << list;
    EXPECT_EQ(names_in(tmp()), std::vector<std::string>{});
  }
}

TEST_F(PrStress, EightCreatesAtOnce) {
  dir.write("p.patch", "diff --git a/x b/x\n");
  std::vector<std::vector<std::string>> runs(
      kProcs, {"pr", "create", "--base", "main", "--head", "p.patch"});
  const auto outs = run_all(runs);
  std::set<std::string> ids;
  for (const auto& o : outs) {
    EXPECT_TRUE(o.status.success()) << o.err;
    ids.insert(o.out);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcs));
  auto list = kelvo({"pr", "list", "--json", "--jq", ".number"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "1\n2\n3\n4\n5\n6\n7\n8\n");
  EXPECT_EQ(pr_dirs().size(), static_cast<size_t>(kProcs));
}

}  // namespace
}  // namespace kelvo::e2e
