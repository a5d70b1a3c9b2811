#include "workflow/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "sys/process.h"
#include "sys/signal_defer.h"
#include "testing/merge_import_fixture.h"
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
  // `owner` owns the worktree `wt` of main, added, and the file `patch` beside it.
  Result<GitOutput, CliError> add_with_patch(Scratch& owner, const fs::path& wt,
                                             const fs::path& patch) {
    write_file(patch, "x");
    owner.own_worktree(repo_, wt);
    owner.own(patch);
    return owner.add_worktree("main");
  }
  fs::path repo_;
};

TEST_F(Worktrees, AddThenEveryPartRemoved) {
  const fs::path wt = dir_ / "scratch-wt";
  const fs::path patch = dir_ / "scratch.diff";
  {
    Scratch owner;
    auto added = add_with_patch(owner, wt, patch);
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
  Scratch owner;
  owner.own_worktree(repo_, wt);
  auto added = owner.add_worktree("no-such-branch");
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
    Scratch owner;
    owner.own_worktree(repo_, wt);
    owner.own(patch);
    auto added = owner.add_worktree("main");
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
  std::optional<Scratch> later;
  {
    Scratch owner;
    owner.own_worktree(repo_, wt);
    ASSERT_TRUE(owner.add_worktree("main").ok());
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

volatile sig_atomic_t g_terms = 0;
void count_term(int) { g_terms = g_terms + 1; }

// An owner that outlives the guard (declared before it, or handed out of its scope) is still
// removed, worktree, git entry and files, before a signal held by the guard ends the process.
TEST_F(Worktrees, AnOwnerOutlivingTheGuardGoesBeforeTheHeldSignal) {
  struct sigaction counting = {}, saved = {};
  counting.sa_handler = count_term;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &counting, &saved), 0);
  g_terms = 0;
  const fs::path wt = dir_ / "scratch-wt";
  const fs::path patch = dir_ / "scratch.diff";
  {
    Scratch owner;
    auto added = add_with_patch(owner, wt, patch);
    ASSERT_TRUE(added.ok() && added->success());
    {
      const SignalDefer guard;
      ASSERT_EQ(::raise(SIGTERM), 0);
    }
    EXPECT_EQ(g_terms, 1);
    // The owner still lives: what it held went before the signal came through.
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(patch)));
    EXPECT_EQ(listed(), std::vector<std::string>{fs::canonical(repo_).string()});
  }
  ::sigaction(SIGTERM, &saved, nullptr);
}

// The owner takes over what another owned, and lets one path go early.
TEST_F(Worktrees, TakenOverAndEarlyRemovedPaths) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  write_file(a / "f", "x");
  write_file(b, "x");
  {
    Scratch owner;
    {
      Scratch first;
      first.own(a);
      first.own(b);
      owner.take_over(std::move(first));
    }
    EXPECT_TRUE(fs::exists(a / "f"));  // the first owner's end removed nothing
    owner.remove_now(b);
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a / "f"));
  }
  EXPECT_FALSE(fs::exists(a));
}

using test_support::TmpdirFixture;

class MergeScratch : public TmpdirFixture {};

TEST_F(MergeScratch, GateScratchNamesShareOneCounter) {
  const std::string pid = std::to_string(::getpid());
  const auto named = [&](const std::string& tag, uint64_t n) {
    return tmp_ / ("kelvo-merge-" + tag + "-" + pid + "-" + std::to_string(n));
  };
  // The full gate's makers take the numbers of one counter, whatever the tag.
  const uint64_t n = temp_numbers_taken(TempKind::MergeGate);
  {
    Scratch owner;
    auto dir = owner.make_dir(TempKind::MergeGate,
                              [](uint64_t k) { return merge_scratch_path("zip", k); });
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, named("zip", n));
    auto file = owner.make_file(
        TempKind::MergeGate, [](uint64_t k) { return merge_scratch_path("patch.diff", k); }, "x");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, named("patch.diff", n + 1));
    EXPECT_EQ(slurp(*file), "x");
    ASSERT_TRUE(owner.make_worktree_dir(dir_, TempKind::MergeGate,
                                        [](uint64_t k) { return merge_scratch_path("wt", k); }));
    EXPECT_EQ(owner.worktree(), named("wt", n + 2));
    EXPECT_TRUE(fs::is_directory(owner.worktree()));
  }
  EXPECT_TRUE(tmp_left().empty());  // the owner's end removed all three

  ::unsetenv("TMPDIR");
  EXPECT_EQ(merge_scratch_path("wt", 3), fs::path("/tmp/kelvo-merge-wt-" + pid + "-3"));
  // A relative temporary directory still names one place wherever git runs.
  ::setenv("TMPDIR", "rel-tmp", 1);
  EXPECT_EQ(merge_scratch_path("wt", 4),
            fs::current_path() / "rel-tmp" / ("kelvo-merge-wt-" + pid + "-4"));
}

// A TMPDIR beginning with '-' where no absolute path can be had (the working directory is
// gone): the name is still no option for git or unzip.
TEST_F(MergeScratch, MergeScratchPathNeverReadsAsAnOption) {
  const int here = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(here, 0);
  fs::create_directories(dir_ / "gone");
  ASSERT_EQ(::chdir((dir_ / "gone").c_str()), 0);
  fs::remove(dir_ / "gone");
  ::setenv("TMPDIR", "-t", 1);
  const fs::path p = merge_scratch_path("wt", 5);
  ASSERT_EQ(::fchdir(here), 0);
  ::close(here);
  EXPECT_EQ(p.string(), "./-t/kelvo-merge-wt-" + std::to_string(::getpid()) + "-5");
}

// The owner's makers pass over a name that something holds, never writing through it, and give
// up after 64 such names; a worktree directory that cannot be made for another reason is owned
// all the same, for git to fail on and say why.
TEST_F(MergeScratch, MakersPassOverPlantedNames) {
  fs::create_directories(dir_ / "elsewhere");
  const auto name_of = [&](uint64_t k) { return tmp_ / ("planted-" + std::to_string(k)); };
  // Links to a directory elsewhere at the next `count` names; the first name after them.
  const auto plant = [&](int count) {
    const uint64_t next = temp_numbers_taken(TempKind::MergeGate);
    for (int i = 0; i < count; ++i) {
      fs::create_directory_symlink(dir_ / "elsewhere", name_of(next + static_cast<uint64_t>(i)));
    }
    return next + static_cast<uint64_t>(count);
  };
  fs::path made_file;
  fs::path made_dir;
  {
    Scratch owner;
    uint64_t at = plant(3);
    auto file = owner.make_file(TempKind::MergeGate, name_of, "x");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, name_of(at));
    EXPECT_EQ(slurp(*file), "x");
    made_file = *file;
    at = plant(3);
    ASSERT_TRUE(owner.make_worktree_dir(dir_, TempKind::MergeGate, name_of));
    EXPECT_EQ(owner.worktree(), name_of(at));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(owner.worktree())));
    made_dir = owner.worktree();

    Scratch refused;
    plant(64);
    auto no_file = refused.make_file(TempKind::MergeGate, name_of, "x");
    ASSERT_FALSE(no_file.ok());
    EXPECT_EQ(no_file.error(), FreshFailure::Taken);
    at = plant(64);
    auto no_dir = refused.make_worktree_dir(dir_, TempKind::MergeGate, name_of);
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error(), FreshFailure::Taken);
    EXPECT_TRUE(refused.worktree().empty());
    EXPECT_EQ(temp_numbers_taken(TempKind::MergeGate), at);  // 64 tries, one number each
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(made_file)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(made_dir)));

  // Under a file no directory can be made: the first name is the worktree's all the same.
  write_file(dir_ / "a-file", "x");
  const uint64_t next = temp_numbers_taken(TempKind::MergeGate);
  Scratch owner;
  ASSERT_TRUE(owner.make_worktree_dir(
      dir_, TempKind::MergeGate, [&](uint64_t k) { return dir_ / "a-file" / std::to_string(k); }));
  EXPECT_EQ(owner.worktree(), dir_ / "a-file" / std::to_string(next));
  EXPECT_EQ(temp_numbers_taken(TempKind::MergeGate), next + 1);
}

TEST_F(MergeScratch, ScratchDirIsRemovedByItsLastOwner) {
  const fs::path d = dir_ / "scratch";
  write_file(d / "sub/file", "x");
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside/kept", "x");
  fs::create_directory_symlink(dir_ / "outside", d / "link");
  {
    Scratch owner;
    owner.own(d);
    Scratch moved(std::move(owner));
    owner.remove();  // moved from: does nothing
    EXPECT_TRUE(fs::exists(d / "sub/file"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(d)));
  EXPECT_EQ(slurp(dir_ / "outside/kept"), "x");  // a link inside is removed, never followed
}

}  // namespace
}  // namespace kelvo
