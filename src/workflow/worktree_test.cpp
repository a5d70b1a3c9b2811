#include "workflow/worktree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "sys/process.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

class Worktrees : public test_support::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    auto v = run_git(dir_, {"--version"});
    if (!v || !v->success()) {
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << "git missing";
      GTEST_SKIP() << "git missing";
    }
    repo_ = dir_ / "repo";
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
    write_file(repo_ / "f.txt", "one\n");
    git({"add", "f.txt"});
    git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "c1"});
  }
  void git(const std::vector<std::string>& args) {
    auto r = run_git(repo_, args);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->success()) << r->err;
  }
  // The worktree paths git lists, the main checkout included.
  std::vector<std::string> listed() {
    std::vector<std::string> paths;
    auto r = run_git(repo_, {"worktree", "list", "--porcelain"});
    if (!r || !r->success()) return paths;
    size_t at = 0;
    while ((at = r->out.find("worktree ", at)) != std::string::npos) {
      at += 9;
      paths.push_back(r->out.substr(at, r->out.find('\n', at) - at));
    }
    return paths;
  }
  fs::path repo_;
};

TEST_F(Worktrees, AddThenEveryPartRemoved) {
  const fs::path wt = dir_ / "scratch-wt";
  const fs::path patch = dir_ / "scratch.diff";
  write_file(patch, "x");
  {
    ScratchWorktree owner(repo_, wt);
    owner.own(patch);
    auto added = owner.add("main");
    ASSERT_TRUE(added.ok());
    ASSERT_TRUE(added->success()) << added->err;
    EXPECT_EQ(slurp(wt / "f.txt"), "one\n");
    EXPECT_EQ(listed().size(), 2u);
  }
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(fs::exists(patch));
  EXPECT_EQ(listed(), std::vector<std::string>{fs::canonical(repo_).string()});
}

TEST_F(Worktrees, FailedAddLeavesNothing) {
  const fs::path wt = dir_ / "scratch-wt";
  ScratchWorktree owner(repo_, wt);
  auto added = owner.add("no-such-branch");
  ASSERT_TRUE(added.ok());
  EXPECT_FALSE(added->success());
  EXPECT_EQ(git_failure("git worktree", added->err).message,
            "git worktree: fatal: invalid reference: no-such-branch");
  owner.remove();
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(Worktrees, RemovalWithoutGitStillClearsTheDisk) {
  const fs::path wt = dir_ / "scratch-wt";
  const fs::path patch = dir_ / "scratch.diff";
  write_file(wt / "leftover", "x");
  write_file(patch, "x");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-kelvo-path", 1);
  {
    ScratchWorktree owner(repo_, wt);
    owner.own(patch);
    auto added = owner.add("main");
    EXPECT_FALSE(added.ok());
    if (!added.ok()) {
      EXPECT_EQ(added.error().message, "git: not found");
    }
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(fs::exists(patch));
}

TEST_F(Worktrees, MovedOwnerRemovesOnce) {
  const fs::path wt = dir_ / "scratch-wt";
  std::optional<ScratchWorktree> later;
  {
    ScratchWorktree owner(repo_, wt);
    ASSERT_TRUE(owner.add("main").ok());
    later.emplace(std::move(owner));
  }
  EXPECT_TRUE(fs::exists(wt / "f.txt"));
  later.reset();
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(listed().size(), 1u);
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  Process p;
  RunSpec spec;
  spec.argv = {"true"};
  EXPECT_TRUE(p.start(spec).ok());
  const pid_t pid = p.pid();
  EXPECT_TRUE(p.wait().ok());
  return pid;
}

std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Only the gates' own scratch of processes that are gone is removed: live owners, other
// names, links, entries of another type or another user, and worktrees that another
// repository still knows all stay as they are.
TEST_F(Worktrees, DeadGatesScratchIsRemovedAndNothingElse) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());

  // The worktrees of a killed light gate and of a live one, both registered here.
  git({"worktree", "add", "-q", "--detach", (tmp / ("kelvo-pr-" + dead + "-0")).string(), "main"});
  git({"worktree", "add", "-q", "--detach", (tmp / ("kelvo-pr-" + live + "-0")).string(), "main"});
  // A killed full gate's worktree registered in another repository.
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  auto init = run_git(other, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(init.ok() && init->success());
  write_file(other / "o.txt", "o\n");
  ASSERT_TRUE(run_git(other, {"add", "o.txt"})->success());
  ASSERT_TRUE(
      run_git(other, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "o"})
          ->success());
  const fs::path foreign = tmp / ("kelvo-merge-wt-" + dead + "-4");
  ASSERT_TRUE(
      run_git(other, {"worktree", "add", "-q", "--detach", foreign.string(), "main"})->success());
  // Plain leftovers of dead gates.
  write_file(tmp / ("kelvo-merge-wt-" + dead + "-3") / "f.txt", "half made\n");
  write_file(tmp / ("kelvo-patch-" + dead + "-0.diff"), "p");
  write_file(tmp / ("kelvo-merge-patch.diff-" + dead + "-2"), "p");
  write_file(tmp / ("kelvo-merge-zip-" + dead + "-1") / "a" / "patch.diff", "p");
  // What must stay.
  write_file(tmp / ("kelvo-patch-" + live + "-1.diff"), "p");
  write_file(tmp / "kelvo-patch-1-0.diff", "p");  // init is alive
  write_file(dir_ / "outside" / "keep.txt", "k");
  fs::create_directory_symlink(dir_ / "outside", tmp / ("kelvo-merge-zip-" + dead + "-5"));
  fs::create_symlink(dir_ / "outside" / "keep.txt", tmp / ("kelvo-patch-" + dead + "-6.diff"));
  fs::create_directories(tmp / ("kelvo-patch-" + dead + "-7.diff"));
  write_file(tmp / ("kelvo-merge-patch.diff-" + dead + "-8") / "x", "a directory");
  const std::vector<std::string> not_ours = {"kelvo-pr-" + dead,         "kelvo-pr-0" + dead + "-1",
                                             "kelvo-pr-" + dead + "-01", "kelvo-pr-0-0",
                                             "kelvo-pr--" + dead + "-1", "kelvo-rel-" + dead + "-0",
                                             "other-" + dead + "-0"};
  for (const auto& n : not_ours) write_file(tmp / n / "f", "x");
  std::vector<std::string> kept = {
      "kelvo-patch-" + live + "-1.diff", "kelvo-patch-1-0.diff",
      "kelvo-pr-" + live + "-0",         "kelvo-merge-wt-" + dead + "-4",
      "kelvo-merge-zip-" + dead + "-5",  "kelvo-patch-" + dead + "-6.diff",
      "kelvo-patch-" + dead + "-7.diff", "kelvo-merge-patch.diff-" + dead + "-8"};
  kept.insert(kept.end(), not_ours.begin(), not_ours.end());
  if (::getuid() == 0) {
    // Another user's entry under a dead gate's name.
    const fs::path theirs = tmp / ("kelvo-merge-zip-" + dead + "-9");
    write_file(theirs / "f", "x");
    ASSERT_EQ(::lchown(theirs.c_str(), 4242, 4242), 0);
    kept.push_back(theirs.filename().string());
  }
  std::sort(kept.begin(), kept.end());

  remove_dead_gate_scratch(repo_);
  ::setenv("TMPDIR", saved.c_str(), 1);
  if (saved.empty()) ::unsetenv("TMPDIR");

  EXPECT_EQ(sorted_names(tmp), kept);
  const fs::path real_tmp = fs::canonical(tmp);
  EXPECT_EQ(listed(),
            (std::vector<std::string>{fs::canonical(repo_).string(),
                                      (real_tmp / ("kelvo-pr-" + live + "-0")).string()}));
  EXPECT_EQ(slurp(foreign / "o.txt"), "o\n");
  auto theirs = run_git(other, {"worktree", "list", "--porcelain"});
  ASSERT_TRUE(theirs.ok());
  EXPECT_NE(theirs->out.find("worktree " + (real_tmp / foreign.filename()).string() + "\n"),
            std::string::npos)
      << theirs->out;
  EXPECT_EQ(sorted_names(dir_ / "outside"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(slurp(dir_ / "outside" / "keep.txt"), "k");
}

}  // namespace
}  // namespace kelvo
