// An advisory lock on a directory, so that commands that read a file, change it and write it
// back do not lose each other's changes: the lock is held from the read to the rename.
#pragma once

#include <filesystem>

#include "sys/result.h"

namespace kelvo {

// Why a lock could not be had: the directory would not open, or the system refused the lock.
// `error_number` is the errno of the failing call.
enum class LockErrorKind { Open, Lock };
struct LockError {
  LockErrorKind kind = LockErrorKind::Open;
  int error_number = 0;
};

class DirLock {
 public:
  // The call that takes the lock on an open descriptor: flock(2) normally.
  using LockCall = int (*)(int fd, int operation);

  DirLock() = default;
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;

  // Waits until the lock of `dir` is ours. A directory that does not exist holds nothing that
  // another command could be changing, so the result then holds no lock and the caller's reads
  // report what is missing. Any other failure is an error: going on unlocked could silently
  // lose a concurrent change.
  static Result<DirLock, LockError> take(const std::filesystem::path& dir);
  // The same with the locking call given, so that a refused lock can be shown.
  static Result<DirLock, LockError> take(const std::filesystem::path& dir, LockCall lock);

  bool held() const { return fd_ >= 0; }
  // Gives the lock back before the owner goes away.
  void release();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvo
