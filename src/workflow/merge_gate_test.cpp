#include "workflow/merge_gate.h"

#include <gtest/gtest.h>

#include "testing/store_fixture.h"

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

}  // namespace
}  // namespace kelvo
