#include "sys/fd_read.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/id_gen.h"
#include "core/records.h"

namespace kelvo {
namespace {

// Writes `data` into a pipe from another thread and reads it back with the cap.
std::pair<bool, std::string> read_through_pipe(const std::string& data, size_t cap) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(p[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  std::string out;
  bool ok = read_fd_capped(p[0], cap, out);
  ::close(p[0]);
  writer.join();
  return {ok, out};
}

TEST(ReadFdCapped, StopsOneBytePastTheCap) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader stops early; the writer must not be killed
  const size_t cap = 200000;   // larger than one pipe buffer and one read
  for (size_t size : {size_t{0}, size_t{5}, cap, cap + 1, cap + 70000}) {
    std::string data(size, 'x');
    auto [ok, out] = read_through_pipe(data, cap);
    // The writer may be cut off by the reader closing early; only the read matters here.
    EXPECT_TRUE(ok) << size;
    EXPECT_EQ(out.size(), std::min(size, cap + 1)) << size;
  }
  std::string sink;
  EXPECT_FALSE(read_fd_capped(-1, 10, sink));
}

TEST(NewId, IsVersionFourAndFresh) {
  std::string a = new_id(), b = new_id();
  EXPECT_TRUE(is_uuid4(a)) << a;
  EXPECT_TRUE(is_uuid4(b)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelvo
