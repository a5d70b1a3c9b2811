// flock(2) on a directory descriptor: the lock needs no file of its own, so the data
// directory keeps exactly the files the commands write.
#include "sys/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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

void DirLock::release() {
  // Closing the only descriptor of the open directory drops the lock.
  if (fd_ >= 0) {
    ignore_failure(::close(fd_), "the descriptor is gone, and the lock with it, either way");
  }
  fd_ = -1;
}

}  // namespace kelvo
