#include "sys/file_ops.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test_support::StoreFixture;

class FileOps : public StoreFixture {};

int error_of(const OsResult& r) { return r ? 0 : r.error().error_number; }

TEST_F(FileOps, ANewDirectoryOnlyWhereNothingLies) {
  write_file(dir_ / "file", "keep");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "dangling");
  struct Case {
    std::string name;
    int error;
  };
  const Case cases[] = {
      {"fresh", 0}, {"file", EEXIST}, {"dir", EEXIST}, {"dangling", EEXIST}, {"no/below", ENOENT},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(make_new_dir(dir_ / c.name)), c.error) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / "fresh"));
  EXPECT_EQ(slurp(dir_ / "file"), "keep");
  // Nothing was made where the link points.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FileOps, RemovingAFileNeverReachesThroughALinkNorTakesADirectory) {
  write_file(dir_ / "target", "kept");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  write_file(dir_ / "plain", "gone");
  fs::create_directories(dir_ / "full" / "inner");
  fs::create_directory(dir_ / "empty");

  EXPECT_EQ(error_of(remove_file(dir_ / "link")), 0);
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(slurp(dir_ / "target"), "kept");
  EXPECT_EQ(error_of(remove_file(dir_ / "plain")), 0);
  EXPECT_FALSE(fs::exists(dir_ / "plain"));
  EXPECT_EQ(error_of(remove_file(dir_ / "plain")), ENOENT);
  EXPECT_EQ(error_of(remove_file(dir_ / "empty")), EISDIR);

  EXPECT_EQ(error_of(remove_empty_dir(dir_ / "full")), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(dir_ / "full" / "inner"));
  EXPECT_EQ(error_of(remove_empty_dir(dir_ / "empty")), 0);
  EXPECT_FALSE(fs::exists(dir_ / "empty"));
  EXPECT_EQ(error_of(remove_empty_dir(dir_ / "target")), ENOTDIR);
}

TEST_F(FileOps, RenameReplacesInOneStep) {
  write_file(dir_ / "new", "new");
  write_file(dir_ / "old", "old");
  EXPECT_EQ(error_of(rename_path(dir_ / "new", dir_ / "old")), 0);
  EXPECT_EQ(slurp(dir_ / "old"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_EQ(error_of(rename_path(dir_ / "new", dir_ / "old")), ENOENT);
  fs::create_directories(dir_ / "full" / "inner");
  fs::create_directory(dir_ / "staged");
  EXPECT_EQ(error_of(rename_path(dir_ / "staged", dir_ / "full")), ENOTEMPTY);
}

}  // namespace
}  // namespace kelvo
