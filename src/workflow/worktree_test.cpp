#include "workflow/worktree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace kelvo
