#include "sys/dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "testing/store_fixture.h"

namespace kelvo {
namespace {

class DirLockTest : public test_support::StoreFixture {
 protected:
  // Whether another open of the directory could take its lock right now.
  bool free_now() const { return free_now(dir_); }
  static bool free_now(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Whether the kernel's table of locks shows a lock request waiting on the inode `ino`.
bool someone_waits_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string needle = ":" + std::to_string(ino) + " ";
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(DirLockTest, AMadeLockMakesItsDirectoryAndItsHolderRemovesIt) {
  const std::filesystem::path turn = dir_ / "turn";
  {
    auto lock = DirLock::take_made(turn);
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(lock->held());
    EXPECT_TRUE(std::filesystem::is_directory(turn));
    EXPECT_FALSE(free_now(turn));
    lock->release_removing(turn);
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(std::filesystem::exists(turn));
  }
  // One that is there already is taken as it is; a plain release leaves it.
  std::filesystem::create_directory(turn);
  const ino_t there = inode_of(turn);
  auto lock = DirLock::take_made(turn);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(inode_of(turn), there);
  lock->release();
  EXPECT_TRUE(std::filesystem::is_directory(turn));
  // A moved-from lock holds nothing and removes nothing.
  auto again = DirLock::take_made(turn);
  ASSERT_TRUE(again.ok());
  DirLock moved = std::move(*again);
  again->release_removing(turn);
  EXPECT_TRUE(std::filesystem::is_directory(turn));
  EXPECT_FALSE(free_now(turn));
}

// One that waited on the directory its holder removed holds the one made at the name since,
// not the removed one that nobody else can find.
TEST_F(DirLockTest, AWaiterOnARemovedDirectoryTakesTheNewOne) {
  const std::filesystem::path turn = dir_ / "turn";
  auto first = DirLock::take_made(turn);
  ASSERT_TRUE(first.ok());
  const ino_t removed = inode_of(turn);
  Result<DirLock, LockError> second = Err<LockError>{{}};
  std::thread waiter([&] { second = DirLock::take_made(turn); });
  while (!someone_waits_on(removed)) std::this_thread::yield();
  first->release_removing(turn);
  waiter.join();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->held());
  ASSERT_TRUE(std::filesystem::is_directory(turn));
  EXPECT_FALSE(free_now(turn));
  second->release_removing(turn);
  EXPECT_FALSE(std::filesystem::exists(turn));
}

// A holder that dies gives the lock back and leaves its directory, which the next one takes.
TEST_F(DirLockTest, AMadeLockDiesWithItsHolder) {
  const std::filesystem::path turn = dir_ / "turn";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = DirLock::take_made(turn);
    ::_exit(lock.ok() && lock->held() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::is_directory(turn));
  EXPECT_TRUE(free_now(turn));
  auto next = DirLock::take_made(turn);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->held());
}

TEST_F(DirLockTest, AMadeLockRefusesWhatIsNoDirectoryOfItsOwn) {
  write_file(dir_ / "file", "x");
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink("real", dir_ / "link");
  struct Case {
    const char* name;
    int error_number;
  };
  for (const Case& c :
       {Case{"file", ENOTDIR}, Case{"link", ENOTDIR}, Case{"missing/below", ENOENT}}) {
    const int fd_before = next_fd();
    auto r = DirLock::take_made(dir_ / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, LockErrorKind::Open) << c.name;
    EXPECT_EQ(r.error().error_number, c.error_number) << c.name;
    EXPECT_EQ(next_fd(), fd_before) << c.name;
  }
  EXPECT_TRUE(free_now(dir_ / "real"));
}

}  // namespace
}  // namespace kelvo
