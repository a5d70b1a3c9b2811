#include "sys/unnamed_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sys/fd_read.h"
#include "sys/fd_write.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test_support::StoreFixture;

class UnnamedFile : public StoreFixture {};

TEST_F(UnnamedFile, WrittenAndReadBackWithoutANameInItsDirectory) {
  int names_asked = 0;
  const auto next_name = [&](uint64_t n) {
    ++names_asked;
    return "named-" + std::to_string(n);
  };
  UniqueFd fd = open_unnamed_file(dir_, TempKind::CiOutput, next_name);
  ASSERT_TRUE(fd);
  ASSERT_EQ(write_all(fd.get(), "step output\n"), 0);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  std::string back;
  ASSERT_TRUE(read_fd_capped(fd.get(), 100, back));
  EXPECT_EQ(back, "step output\n");
  EXPECT_TRUE(fs::is_empty(dir_));

  // A directory that is not there gives no file, and no name is tried in its place.
  EXPECT_FALSE(open_unnamed_file(dir_ / "missing", TempKind::CiOutput, next_name));
  EXPECT_EQ(names_asked, 0);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace kelvo
