// Closing an owned descriptor, and the descriptor numbers of fd.h checked against the system's.
#include "sys/fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelvo {

static_assert(kStdinFd == STDIN_FILENO && kStdoutFd == STDOUT_FILENO && kStderrFd == STDERR_FILENO);
static_assert(kWorkingDirFd == AT_FDCWD);

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ignore_failure(::close(fd_),
                   "the descriptor is gone either way; a writer that must know whether its "
                   "data reached the file closes it itself");
  }
  fd_ = fd;
}

}  // namespace kelvo
