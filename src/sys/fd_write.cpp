// Writing a whole buffer or a whole file to a descriptor.
#include "sys/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace kelvo {

int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int write_file_contents(int src, int dst) {
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(src, &off, dst, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Files on two file systems, or a kernel or file system without the call: copied here.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return errno;
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::pread(src, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int e = write_all(dst, std::string_view(buf, static_cast<size_t>(n)))) return e;
    off += n;
  }
}

}  // namespace kelvo
