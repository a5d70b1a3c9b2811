// Ownership of one file descriptor: closed exactly once, when its owner goes away; and the
// descriptors every process has.
#pragma once

#include <utility>

#include "sys/result.h"

namespace kelvo {

// The standard streams' descriptors. The numbers are the system's, written out so that this
// header hands on none of its headers; fd.cpp checks them against those headers.
inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;
// The working directory, where a call takes the directory a relative path starts from.
inline constexpr int kWorkingDirFd = -100;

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
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace kelvo
