#include "workflow/merge_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "testing/require_program.h"
#include "testing/store_fixture.h"
#include "workflow/git.h"

namespace kelvo {
namespace {

std::string numbered_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST(ExcerptText, Bounds) {
  const std::string e_acute = "\xC3\xA9";
  std::string acutes;
  for (int i = 0; i < 2000; ++i) acutes += e_acute;
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\n"},
      {"a", "a\n"},
      {"a\n", "a\n"},
      {"a\r\nb\rc\r\n", "a\nb\rc\n"},
      // An empty last line ends the join in a line feed: nothing more is added.
      {"\n\n", "\n"},
      {"a\n\n", "a\n"},
      {numbered_lines(80), numbered_lines(80)},
      {numbered_lines(81), numbered_lines(80) + "...truncated\n"},
      {std::string(4000, 'x'), std::string(4000, 'x') + "\n"},
      {std::string(4001, 'x'), std::string(4000, 'x') + "\n...truncated\n"},
      // Byte 4000 falls inside a character: the cut keeps whole characters only.
      {"a" + acutes, "a" + acutes.substr(0, 3998) + "\n...truncated\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt_text(c.in), c.out) << c.in.substr(0, 40);
}

TEST(StoreDeletions, WhatCountsAsDeletingAStoreFile) {
  const std::string patch =
      "From x\n"
      "diff --git a/.brelt/issues/1/issue.md b/.brelt/issues/1/issue.md\n"
      "deleted file mode 100644\n--- a/.brelt/issues/1/issue.md\n+++ /dev/null\n"
      "diff --git a/src/gone.c b/src/gone.c\ndeleted file mode 100644\n"
      "diff --git a/.brelt/labels.md b/.brelt/labels.md\n--- a/.brelt/labels.md\n"
      "+++ b/.brelt/labels.md\n"
      "diff --git \"a/.brelt/q\\303\\251.md\" \"b/.brelt/q\\303\\251.md\"\n+++ /dev/null\n"
      "diff --git a/.brelt/issues/1/issue.md b/.brelt/issues/1/issue.md\n+++ /dev/null\n"
      "diff --git \"a/.brelt/with space\" \"b/.brelt/with space\"\n+++ /dev/null\n"
      "diff --git a/.brelt/no-line-feed";
  EXPECT_EQ(store_deletions_in_patch(patch),
            (std::vector<std::string>{".brelt/issues/1/issue.md", ".brelt/q\\303\\251.md"}));
  std::string many;
  for (int i = 0; i < 10; ++i) {
    many += "diff --git a/.brelt/f" + std::to_string(i) + " b/x\ndeleted file mode 100644\n";
  }
  EXPECT_EQ(store_deletions_in_patch(many).size(), 8u);
  EXPECT_EQ(store_deletions_in_patch(many).back(), ".brelt/f7");
}

using ExistingStorePaths = test_support::StoreFixture;

TEST_F(ExistingStorePaths, OnlyPlainPathsThatExistAreKept) {
  const fs::path dir = root_.parent_path();
  put("a/x.md", "x");
  put("y.md", "y");
  write_file(dir / "top.md", "t");
  const std::vector<std::string> paths = {
      "top.md", ".brelt/missing", ".brelt/a/../y.md", "/.brelt/y.md", ".brelt\\y.md",
      "",       ".brelt/a/x.md",  ".brelt/y.md",      ".brelt/a",
  };
  EXPECT_EQ(existing_store_paths(paths, dir, 8),
            (std::vector<std::string>{".brelt/a/x.md", ".brelt/y.md", ".brelt/a"}));
  EXPECT_EQ(existing_store_paths(paths, dir, 1), (std::vector<std::string>{".brelt/a/x.md"}));
}

// A repository whose commit holds a store with a file, a script, a link and a subdirectory,
// and a second store further down; each case changes the working tree as an apply could.
class LostStoreFiles : public test_support::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    REQUIRE_PROGRAM("git");
    git({"init", "-q"});
    put("a.md", "a");
    put("x.sh", "x");
    ::chmod((root_ / "x.sh").c_str(), 0755);
    put("sub/b.md", "b");
    fs::create_symlink("a.md", root_ / "link");
    write_file(dir_ / "nested/.brelt/c.md", "c");
    write_file(dir_ / "other.txt", "o");
    git({"add", "-A"});
    git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "base"});
  }
  void git(const std::vector<std::string>& args) const {
    auto r = run_git(dir_, args);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->success()) << r->err;
  }
  std::vector<std::string> lost(std::string_view store = ".brelt", size_t limit = 8) const {
    auto r = lost_store_files(dir_, "HEAD", store, limit);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? *r : std::vector<std::string>{"<error>"};
  }
  // Moves `rel` below the data root away and puts something else in its place.
  void replace(const fs::path& rel, const std::function<void(const fs::path&)>& make) const {
    fs::rename(root_ / rel, dir_ / "moved");
    make(root_ / rel);
  }
};

TEST_F(LostStoreFiles, WhatTheWorkingTreeNoLongerHoldsAsCommitted) {
  using Files = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void()> change;
    Files want;
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, {}},
      {"changed, executable no more, added to, outside files gone",
       [&] {
         put("a.md", "changed");
         ::chmod((root_ / "x.sh").c_str(), 0644);
         put("new.md", "n");
         fs::remove(dir_ / "other.txt");
       },
       {}},
      {"a file removed", [&] { fs::remove(root_ / "a.md"); }, {".brelt/a.md"}},
      {"a file made a link to its copy",
       [&] { replace("a.md", [&](const fs::path& p) { fs::create_symlink(dir_ / "moved", p); }); },
       {".brelt/a.md"}},
      {"a file made a directory",
       [&] { replace("a.md", [](const fs::path& p) { write_file(p / "a.md", "a"); }); },
       {".brelt/a.md"}},
      {"a link made a file",
       [&] { replace("link", [](const fs::path& p) { write_file(p, "a"); }); },
       {".brelt/link"}},
      {"a directory made a link to its copy",
       [&] { replace("sub", [&](const fs::path& p) { fs::create_symlink(dir_ / "moved", p); }); },
       {".brelt/sub/b.md"}},
      {"the store made a link to its copy",
       [&] {
         fs::rename(root_, dir_ / "moved");
         fs::create_symlink(dir_ / "moved", root_);
       },
       {".brelt/a.md", ".brelt/link", ".brelt/sub/b.md", ".brelt/x.sh"}},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(lost(), c.want) << c.name;
    std::error_code ec;
    if (fs::is_symlink(root_)) fs::remove(root_, ec);
    fs::remove_all(dir_ / "moved", ec);
    fs::remove(root_ / "new.md", ec);
    git({"reset", "-q", "--hard"});
  }
  fs::remove_all(root_);
  EXPECT_EQ(lost(".brelt", 2), (Files{".brelt/a.md", ".brelt/link"}));
  // Only the store named is judged.
  fs::remove_all(dir_ / "nested");
  EXPECT_EQ(lost("nested/.brelt"), Files{"nested/.brelt/c.md"});
  auto bad = lost_store_files(dir_, "nosuch", ".brelt", 8);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "git ls-tree: fatal: Not a valid object name nosuch");
}

}  // namespace
}  // namespace kelvo
