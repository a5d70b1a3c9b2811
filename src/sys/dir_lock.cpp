// flock(2) on a directory descriptor: the lock needs no file of its own, so the data
// directory keeps exactly the files the commands write.
#include "sys/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "sys/result.h"

namespace kelvo {

DirLock::~DirLock() { release(); }

DirLock::DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<DirLock, LockError> DirLock::take(const std::filesystem::path& dir) {
  return take(dir, &::flock);
}

Result<DirLock, LockError> DirLock::take(const std::filesystem::path& dir, LockCall lock) {
  int fd;
  // O_NONBLOCK: a named pipe planted in the directory's place must not stall the open.
  while ((fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK)) < 0) {
    if (errno == EINTR) continue;
    if (errno == ENOENT) return DirLock();
    return Err<LockError>{{LockErrorKind::Open, errno}};
  }
  while (lock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error_number = errno;
    ignore_failure(::close(fd), "no lock is held through it");
    return Err<LockError>{{LockErrorKind::Lock, error_number}};
  }
  return DirLock(fd);
}

namespace {

// Whether the open directory `fd` is still the entry at `dir` (not followed if a link).
// None when that cannot be told.
std::optional<bool> still_at(int fd, const std::filesystem::path& dir) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return std::nullopt;
  struct stat named {};
  if (::lstat(dir.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::nullopt;
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<DirLock, LockError> DirLock::take_made(const std::filesystem::path& dir) {
  // Every pass that goes round again follows a holder's removal of the directory: another
  // command got its turn meanwhile.
  for (;;) {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      if (errno == EINTR) continue;
      return Err<LockError>{{LockErrorKind::Open, errno}};
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return Err<LockError>{{LockErrorKind::Open, errno}};
    }
    DirLock opened(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return Err<LockError>{{LockErrorKind::Lock, errno}};
    }
    const std::optional<bool> same = still_at(fd, dir);
    if (!same) return Err<LockError>{{LockErrorKind::Open, errno}};
    if (*same) return opened;
  }
}

void DirLock::release_removing(const std::filesystem::path& dir) {
  // Only a holder removes it, so what stands at the name is the held directory. Anything put
  // into it keeps it there, locked by nobody, for the next holder.
  if (fd_ >= 0) ignore_failure(::rmdir(dir.c_str()), "the next holder takes it as it is");
  release();
}

void DirLock::release() {
  // Closing the only descriptor of the open directory drops the lock.
  if (fd_ >= 0) {
    ignore_failure(::close(fd_), "the descriptor is gone, and the lock with it, either way");
  }
  fd_ = -1;
}

}  // namespace kelvo
