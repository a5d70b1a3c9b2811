#include "sys/dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
  // The lowest descriptor number free now: a lock that leaks its descriptor moves it up.
  static int next_fd() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
  }
};

TEST_F(DirLockTest, HeldUntilReleasedOrDropped) {
  {
    auto lock = DirLock::take(dir_);
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(lock->held());
    EXPECT_FALSE(free_now());
    DirLock moved = std::move(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(free_now());
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_TRUE(free_now());
    auto again = DirLock::take(dir_);
    ASSERT_TRUE(again.ok());
    moved = std::move(*again);
    EXPECT_FALSE(free_now());
  }
  EXPECT_TRUE(free_now());
}

// A missing directory holds nothing to change: no lock and no error. Anything else that keeps
// the directory from being opened is an error, as going on unlocked could lose a change.
TEST_F(DirLockTest, OnlyAMissingDirectoryGoesOnUnlocked) {
  write_file(dir_ / "file", "x");
  std::filesystem::create_symlink("loop", dir_ / "loop");
  auto missing = DirLock::take(dir_ / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->held());
  struct Case {
    const char* name;
    int error_number;
  };
  for (const Case& c : {Case{"file", ENOTDIR}, Case{"loop", ELOOP}, Case{"file/below", ENOTDIR}}) {
    const int fd_before = next_fd();
    auto r = DirLock::take(dir_ / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, LockErrorKind::Open) << c.name;
    EXPECT_EQ(r.error().error_number, c.error_number) << c.name;
    EXPECT_EQ(next_fd(), fd_before) << c.name;
  }
}

int g_interrupts_left = 0;

// Interrupted a few times, then granted, as a signal arriving during the wait would do.
int interrupted_then_locked(int fd, int op) {
  if (g_interrupts_left > 0) {
    --g_interrupts_left;
    errno = EINTR;
    return -1;
  }
  return ::flock(fd, op);
}

int refused(int, int) {
  errno = ENOLCK;
  return -1;
}

TEST_F(DirLockTest, ARefusedLockIsAnErrorAndAnInterruptedOneIsRetried) {
  const int fd_before = next_fd();
  auto r = DirLock::take(dir_, &refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LockErrorKind::Lock);
  EXPECT_EQ(r.error().error_number, ENOLCK);
  // The directory's descriptor went with the failure.
  EXPECT_EQ(next_fd(), fd_before);
  EXPECT_TRUE(free_now());

  g_interrupts_left = 3;
  auto retried = DirLock::take(dir_, &interrupted_then_locked);
  ASSERT_TRUE(retried.ok());
  EXPECT_TRUE(retried->held());
  EXPECT_EQ(g_interrupts_left, 0);
  EXPECT_FALSE(free_now());
}

}  // namespace
}  // namespace kelvo
