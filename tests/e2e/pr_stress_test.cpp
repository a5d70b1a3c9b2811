// Many kelvo processes on one repository at once: concurrent light gates keep every record
// and leave no scratch behind; concurrent creates all load and number.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "pr_fixture.h"

namespace kelvo::e2e {
namespace {

constexpr int kProcs = 8;

class PrStress : public PrFixture {
 protected:
  // Every argument list as its own kelvo at once, in the fixture's repository.
  std::vector<RunOutput> run_all(const std::vector<std::vector<std::string>>& runs) const {
    return run_together(dir.path(), runs, {{"TMPDIR", tmp().string()}});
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
    expect_no_scratch();
  }
}

// Gates on one pull request take turns: the first merges it, and every other sees what a gate
// run after it would see.
TEST_F(PrStress, EightGatesOnOnePullRequest) {
  make_repo();
  auto created = kelvo({"pr", "create", "--base", "main", "--head", "feat"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.size() - 1);
  const auto outs = run_all(std::vector<std::vector<std::string>>(kProcs, {"pr", "merge", "1"}));
  std::vector<std::string> answers;
  for (const auto& o : outs) {
    EXPECT_TRUE(o.status.success()) << o.err;
    EXPECT_EQ(o.err, "");
    answers.push_back(o.out);
  }
  std::sort(answers.begin(), answers.end());
  std::vector<std::string> want(kProcs, "already landed: " + id + "\n");
  want.back() = "merged " + id + "\n";
  EXPECT_EQ(answers, want);
  EXPECT_EQ(names_in(".brelt/merges").size(), 1u);
  EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "state"), "merged");
  expect_no_scratch();
}

// A pull request appears whole or not at all: creates killed at any moment leave no pull
// request without its patch, and every verb keeps working on what is there.
TEST_F(PrStress, KilledCreatesLeaveWholePullRequests) {
  git({"init", "-q", "-b", "main"});
  std::string base_text, feat_text;
  for (int i = 0; i < 2000; ++i) {
    base_text += "line " + std::to_string(i) + " of the file as it was\n";
    feat_text += "line " + std::to_string(i) + " of the file as it is now\n";
  }
  dir.write("big.txt", base_text);
  git({"add", "big.txt"});
  git({"commit", "-q", "-m", "c1"});
  git({"checkout", "-q", "-b", "feat"});
  dir.write("big.txt", feat_text);
  git({"commit", "-q", "-am", "c2"});
  git({"checkout", "-q", "main"});
  const std::string patch = git_out({"format-patch", "main..feat", "--stdout"});
  ASSERT_GT(patch.size(), 100000u);
  ASSERT_LT(patch.size(), 262144u);
  dir.write("big.patch", patch);
  const std::string worktrees = git_out({"worktree", "list", "--porcelain"});

  // Kill moments spread over the time one whole create takes on this build (sanitizer builds
  // are many times slower), a little beyond it.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kelvo({"pr", "create", "--base", "main", "--head", "feat"}).code, 0);
  const auto full =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  const int window = static_cast<int>(full + full / 5);
  std::mt19937 rng(9);
  for (int round = 1; round <= 150; ++round) {
    RunSpec spec = kelvo_spec(
        dir.path(), {"pr", "create", "--base", "main", "--head", round % 2 ? "feat" : "big.patch"});
    spec.env = {{"TMPDIR", tmp().string()}};
    ASSERT_TRUE(kill_after(
        spec, std::chrono::microseconds(std::uniform_int_distribution<int>(0, window)(rng))));

    // A half-made pull request would stay half made: looking at the end finds it as well.
    for (const auto& id : pr_dirs()) {
      ASSERT_EQ(names_in(".brelt/prs/" + id), (std::vector<std::string>{"patch.diff", "pr.md"}))
          << "round " << round << ": " << id;
    }
  }
  // What every verb should show: the pull requests that appeared, in (created, id) order.
  struct Made {
    std::string created, id, head;
  };
  std::vector<Made> made;
  for (const auto& id : pr_dirs()) {
    const std::string text = dir.read(".brelt/prs/" + id + "/pr.md");
    made.push_back({line_value(text, "created"), id, line_value(text, "head")});
  }
  std::sort(made.begin(), made.end(), [](const Made& x, const Made& y) {
    return std::tie(x.created, x.id) < std::tie(y.created, y.id);
  });
  // Some creates were killed before their pull request appeared, some after.
  EXPECT_GT(made.size(), 1u);
  EXPECT_LT(made.size(), 151u);
  const size_t width = std::to_string(made.size()).size();
  std::string table, objects;
  for (size_t i = 0; i < made.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    table += n + std::string(width - n.size(), ' ') + "  open  " + made[i].head + "\n";
    objects += "{\"number\":" + n + ",\"title\":\"" + made[i].head +
               "\",\"state\":\"open\",\"base\":\"main\",\"head\":\"" + made[i].head +
               "\",\"draft\":false,\"databaseId\":\"" + made[i].id +
               "\",\"status\":\"queued\",\"conclusion\":null,\"createdAt\":\"" + made[i].created +
               "\"}\n";
  }
  auto list = kelvo({"pr", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out, table);
  auto json = kelvo({"pr", "list", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, objects);
  for (size_t i = 0; i < made.size(); ++i) {
    auto diff = kelvo({"pr", "diff", std::to_string(i + 1)});
    EXPECT_EQ(diff.code, 0) << made[i].id;
    EXPECT_EQ(diff.err, "") << made[i].id;
    EXPECT_TRUE(diff.out == patch) << made[i].id << ": " << diff.out.size() << " bytes";
  }
  EXPECT_EQ(git_out({"worktree", "list", "--porcelain"}), worktrees);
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
