// Ownership of one file descriptor: closed exactly once, when its owner goes away; and the
// descriptors every process has.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "sys/result.h"

namespace kelvo {

// The standard streams' descriptors.
inline constexpr int kStdinFd = STDIN_FILENO;
inline constexpr int kStdoutFd = STDOUT_FILENO;
inline constexpr int kStderrFd = STDERR_FILENO;
// The working directory, where a call takes the directory a relative path starts from.
inline constexpr int kWorkingDirFd = AT_FDCWD;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ignore_failure(::close(fd_),
                     "the descriptor is gone either way; a writer that must know whether its "
                     "data reached the file closes it itself");
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kelvo
