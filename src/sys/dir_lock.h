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

  // The lock of a directory that exists only to be locked: `dir` is made when missing (its
  // parent must exist), and the lock is ours once we hold the directory that still stands at
  // `dir`. A holder gives it back through release_removing, so that such directories do not
  // pile up; one that waited on a directory removed meanwhile tries again at the name. A link
  // or anything but a directory at `dir` is an Open error. A holder that dies gives it back
  // with its descriptor and leaves the directory, which the next holder removes.
  static Result<DirLock, LockError> take_made(const std::filesystem::path& dir);
  // Removes `dir`, taken with take_made, while the lock is still held, then gives it back.
  void release_removing(const std::filesystem::path& dir);

  bool held() const { return fd_ >= 0; }
  // Gives the lock back before the owner goes away.
  void release();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvo
