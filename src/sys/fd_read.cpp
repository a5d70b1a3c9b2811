// Capped reads of whole descriptors.
#include "sys/fd_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvo {

bool read_fd_capped(int fd, size_t cap, std::string& out) {
  out.clear();
  char buf[65536];
  while (out.size() <= cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kelvo
