#include "sys/fd_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "sys/fd.h"
#include "sys/fd_read.h"

namespace kelvo {
namespace {

TEST(WriteAll, WritesEveryByteThroughAPipeThatTakesPartsAtATime) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd read_end(p[0]);
  // Larger than a pipe's buffer, so the writes take it in parts while the reader drains it.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  int written = -1;
  std::thread writer([&] {
    written = write_all(p[1], data);
    ::close(p[1]);
  });
  std::string out;
  auto r = read_fd_capped(read_end.get(), data.size() + 1, out);
  writer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(written, 0);
  EXPECT_EQ(out, data);
}

TEST(WriteAll, AnEmptyBufferWritesNothing) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // A read-only descriptor would refuse any write: none is made.
  EXPECT_EQ(write_all(fd.get(), ""), 0);
}

TEST(WriteAll, AFailingWriteGivesItsErrno) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(write_all(fd.get(), "x"), EBADF);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd write_end(p[1]);
  ::close(p[0]);
  // With no reader left the write fails with EPIPE; the signal that would end the test
  // program is held back while it runs.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_signal, &old), 0);
  EXPECT_EQ(write_all(write_end.get(), "x"), EPIPE);
  const timespec none{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace kelvo
