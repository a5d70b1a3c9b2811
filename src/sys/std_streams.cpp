// Standard descriptors checked with fcntl and reopened with open and dup2; SIGPIPE set aside
// with signal; a terminal told by isatty.
#include "sys/std_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "sys/result.h"

namespace kelvo {

void open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // Opened in order, the null device takes the lowest free number, which is `fd` itself
      // unless a stream below it could not be opened.
      if (n >= 0 && n != fd) {
        ignore_failure(::dup2(n, fd), "a stream left closed fails its reads and writes");
        ignore_failure(::close(n), "a second descriptor of the null device harms nothing");
      }
    }
  }
}

void ignore_broken_pipe_signal() {
  ignore_failure(::signal(SIGPIPE, SIG_IGN), "it fails only for a signal that does not exist");
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace kelvo
