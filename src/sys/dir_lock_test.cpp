#include "sys/dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "testing/store_fixture.h"

namespace kelvo {
namespace {

class DirLockTest : public test_support::StoreFixture {
 protected:
  // Whether another open of the directory could take its lock right now.
  bool free_now() const {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  }
};

TEST_F(DirLockTest, HeldUntilReleasedOrDropped) {
  {
    DirLock lock = DirLock::take(dir_);
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(free_now());
    DirLock moved = std::move(lock);
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(free_now());
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_TRUE(free_now());
    moved = DirLock::take(dir_);
    EXPECT_FALSE(free_now());
  }
  EXPECT_TRUE(free_now());
}

TEST_F(DirLockTest, NothingToLockIsNoLock) {
  write_file(dir_ / "file", "x");
  for (const char* name : {"missing", "file"}) {
    EXPECT_FALSE(DirLock::take(dir_ / name).held()) << name;
  }
}

}  // namespace
}  // namespace kelvo
