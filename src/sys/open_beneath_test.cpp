#include "sys/open_beneath.h"

#include <gtest/gtest.h>

#include "sys/fd_read.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test_support::StoreFixture;

class OpenBeneath : public StoreFixture {};

TEST_F(OpenBeneath, LinksAreFollowedOnlyWhileTheyStayBeneath) {
  write_file(root_ / "issues" / "a" / "issue.md", "inside\n");
  write_file(dir_ / "outside.md", "outside\n");
  fs::create_symlink("a", root_ / "issues" / "to-a");
  fs::create_symlink("../issues/a/issue.md", root_ / "issues" / "relative.md");
  fs::create_symlink("../../outside.md", root_ / "issues" / "escaping.md");
  fs::create_symlink(dir_ / "outside.md", root_ / "issues" / "absolute.md");
  fs::create_symlink("/proc/self/cwd", root_ / "issues" / "magic");
  UniqueFd root = open_walk_root(root_);
  ASSERT_TRUE(root);
  struct Case {
    std::string rel;
    std::string read;  // empty: refused
  };
  const Case cases[] = {
      {"issues/a/issue.md", "inside\n"},
      {"issues/to-a/issue.md", "inside\n"},
      {"issues/relative.md", "inside\n"},
      {"issues/escaping.md", ""},
      {"issues/absolute.md", ""},
      {"issues/magic/outside.md", ""},
      {"../outside.md", ""},
      {"issues/../../outside.md", ""},
      {"issues/missing.md", ""},
  };
  for (const Case& c : cases) {
    UniqueFd fd = open_beneath(root.get(), c.rel.c_str());
    std::string got;
    if (fd) {
      ASSERT_TRUE(read_fd_capped(fd.get(), 100, got)) << c.rel;
    }
    EXPECT_EQ(got, c.read) << c.rel;
  }
}

TEST_F(OpenBeneath, AWalkRootIsADirectory) {
  write_file(dir_ / "file", "");
  EXPECT_TRUE(open_walk_root(dir_));
  EXPECT_FALSE(open_walk_root(dir_ / "file"));
  EXPECT_FALSE(open_walk_root(dir_ / "missing"));
}

}  // namespace
}  // namespace kelvo
