// An advisory lock on a directory, so that commands that read a file, change it and write it
// back do not lose each other's changes: the lock is held from the read to the rename.
#pragma once

#include <filesystem>

namespace kelvo {

class DirLock {
 public:
  DirLock() = default;
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;

  // Waits until the lock of `dir` is ours. The lock is not held when the directory cannot be
  // opened (it is missing, say) or the file system takes no locks; the caller goes on
  // without it, and the reads and writes that follow report what is wrong.
  static DirLock take(const std::filesystem::path& dir);

  bool held() const { return fd_ >= 0; }
  // Gives the lock back before the owner goes away.
  void release();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvo
