#include "workflow/merge_scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "testing/merge_import_fixture.h"

namespace kelvo {
namespace {

using test_support::TmpdirFixture;

class MergeScratch : public TmpdirFixture {};

TEST_F(MergeScratch, MergeTempPathNamesAndCounts) {
  const std::string pid = std::to_string(::getpid());
  const fs::path first = merge_temp_path("zip");
  const std::string prefix = (tmp_ / ("kelvo-merge-zip-" + pid + "-")).string();
  ASSERT_EQ(first.string().substr(0, prefix.size()), prefix);
  const uint64_t n = std::stoull(first.string().substr(prefix.size()));
  // One counter for every tag.
  EXPECT_EQ(merge_temp_path("wt"), tmp_ / ("kelvo-merge-wt-" + pid + "-" + std::to_string(n + 1)));
  EXPECT_EQ(merge_temp_path("patch.diff"),
            tmp_ / ("kelvo-merge-patch.diff-" + pid + "-" + std::to_string(n + 2)));
  EXPECT_TRUE(tmp_left().empty());  // nothing is created

  ::unsetenv("TMPDIR");
  EXPECT_EQ(merge_temp_path("wt"),
            fs::path("/tmp/kelvo-merge-wt-" + pid + "-" + std::to_string(n + 3)));
  // A relative temporary directory still names one place wherever git runs.
  ::setenv("TMPDIR", "rel-tmp", 1);
  EXPECT_EQ(merge_temp_path("wt"), fs::current_path() / "rel-tmp" /
                                       ("kelvo-merge-wt-" + pid + "-" + std::to_string(n + 4)));
}

// A TMPDIR beginning with '-' where no absolute path can be had (the working directory is
// gone): the name is still no option for git or unzip.
TEST_F(MergeScratch, MergeTempPathNeverReadsAsAnOption) {
  const int here = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(here, 0);
  fs::create_directories(dir_ / "gone");
  ASSERT_EQ(::chdir((dir_ / "gone").c_str()), 0);
  fs::remove(dir_ / "gone");
  ::setenv("TMPDIR", "-t", 1);
  const fs::path p = merge_temp_path("wt");
  ASSERT_EQ(::fchdir(here), 0);
  ::close(here);
  const std::string prefix = "./-t/kelvo-merge-wt-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(p.string().substr(0, prefix.size()), prefix);
}

TEST_F(MergeScratch, ScratchDirIsRemovedByItsLastOwner) {
  const fs::path d = dir_ / "scratch";
  write_file(d / "sub/file", "x");
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside/kept", "x");
  fs::create_directory_symlink(dir_ / "outside", d / "link");
  {
    ScratchDir owner(d);
    ScratchDir moved(std::move(owner));
    owner.remove();  // moved from: does nothing
    EXPECT_TRUE(fs::exists(d / "sub/file"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(d)));
  EXPECT_EQ(slurp(dir_ / "outside/kept"), "x");  // a link inside is removed, never followed
}

}  // namespace
}  // namespace kelvo
