#include "sys/fd_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "sys/fd.h"
#include "sys/fd_write.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test_support::StoreFixture;

// Writes `data` into a pipe from another thread and reads it back with the cap.
std::pair<Result<void, ReadError>, std::string> read_through_pipe(const std::string& data,
                                                                  size_t cap) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    (void)write_all(p[1], data);
    ::close(p[1]);
  });
  std::string out;
  auto r = read_fd_capped(p[0], cap, out);
  ::close(p[0]);
  writer.join();
  return {std::move(r), std::move(out)};
}

TEST(ReadFdCapped, PipeIsReadToItsEndOrRefusedPastTheCap) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader stops early; the writer must not be killed
  const size_t cap = 200000;   // larger than one pipe buffer and one read
  for (size_t size : {size_t{0}, size_t{5}, cap, cap + 1, cap + 70000}) {
    std::string data(size, 'x');
    for (size_t i = 0; i < size; i += 997) data[i] = static_cast<char>('a' + i % 26);
    auto [r, out] = read_through_pipe(data, cap);
    if (size <= cap) {
      ASSERT_TRUE(r) << size;
      EXPECT_EQ(out, data) << size;
    } else {
      ASSERT_FALSE(r) << size;
      EXPECT_EQ(r.error().kind, ReadErrorKind::TooLarge) << size;
    }
  }
  std::string sink;
  auto bad = read_fd_capped(-1, 10, sink);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ReadErrorKind::Io);
  EXPECT_EQ(bad.error().error_number, EBADF);
}

class ReadFileCapped : public StoreFixture {};

TEST_F(ReadFileCapped, RegularFilesUpToTheCap) {
  const size_t cap = 100000;
  struct Case {
    size_t size;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{cap - 1, true}, Case{cap, true},
                        Case{cap + 1, false}, Case{3 * cap, false}}) {
    std::string data(c.size, 'y');
    for (size_t i = 0; i < c.size; i += 101) data[i] = static_cast<char>(i % 251);
    fs::path p = dir_ / ("f" + std::to_string(c.size));
    write_file(p, data);
    auto r = read_file_capped(p, cap);
    std::string reused = "old contents";
    auto at = read_file_capped_at(AT_FDCWD, p.c_str(), cap, reused);
    if (c.ok) {
      ASSERT_TRUE(r) << c.size;
      EXPECT_EQ(*r, data) << c.size;
      ASSERT_TRUE(at) << c.size;
      EXPECT_EQ(reused, data) << c.size;
    } else {
      ASSERT_FALSE(r) << c.size;
      EXPECT_EQ(r.error().kind, ReadErrorKind::TooLarge) << c.size;
      ASSERT_FALSE(at) << c.size;
      EXPECT_EQ(at.error().kind, ReadErrorKind::TooLarge) << c.size;
      EXPECT_EQ(reused, "") << c.size;
    }
  }
}

TEST_F(ReadFileCapped, OtherThingsInAFilesPlaceAreRefusedWithoutBlocking) {
  write_file(dir_ / "file", "bytes\n");
  fs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: a blocking open hangs
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "fifo", dir_ / "fifo-link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    std::string path;
    bool no_follow;
    bool ok;
    ReadErrorKind kind;
  };
  const std::vector<Case> cases = {
      {(dir_ / "file").string(), false, true, {}},
      {(dir_ / "link").string(), false, true, {}},
      {(dir_ / "link").string(), true, false, ReadErrorKind::NotRegular},
      {(dir_ / "dir").string(), false, false, ReadErrorKind::NotRegular},
      {(dir_ / "fifo").string(), false, false, ReadErrorKind::NotRegular},
      {(dir_ / "fifo-link").string(), false, false, ReadErrorKind::NotRegular},
      {"/dev/zero", false, false, ReadErrorKind::NotRegular},
      {"/dev/null", false, false, ReadErrorKind::NotRegular},
      {(dir_ / "missing").string(), false, false, ReadErrorKind::NotFound},
      {(dir_ / "missing" / "below").string(), false, false, ReadErrorKind::NotFound},
      {(dir_ / "dangling").string(), false, false, ReadErrorKind::NotFound},
      {(dir_ / "file" / "below").string(), false, false, ReadErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    auto r = read_file_capped(c.path.c_str(), 1000, ReadOptions{.no_follow = c.no_follow});
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(*r, "bytes\n") << c.path;
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.path;
    }
  }
}

TEST_F(ReadFileCapped, AStreamIsOpenedAsItIsAndReadToItsEndWithTheCap) {
  write_file(dir_ / "file", "bytes\n");
  constexpr size_t kCap = 15;
  write_file(dir_ / "big", std::string(kCap + 1, 'b'));
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The reader's open waits for this writer, as a shell's process substitution has one.
  std::thread writer([&] {
    UniqueFd w(::open((dir_ / "fifo").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(w);
    EXPECT_EQ(write_all(w.get(), "through a pipe\n"), 0);
  });
  struct Case {
    std::string name;
    std::string read;
    std::optional<ReadErrorKind> kind;
  };
  const Case cases[] = {
      {"fifo", "through a pipe\n", {}},
      {"file", "bytes\n", {}},
      {"link", "bytes\n", {}},
      {"big", "", ReadErrorKind::TooLarge},
      {"dir", "", ReadErrorKind::Io},
      {"missing", "", ReadErrorKind::NotFound},
      {"dangling", "", ReadErrorKind::NotFound},
      {"file/below", "", ReadErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    std::string out = "old contents";
    auto r = read_stream_capped((dir_ / c.name).c_str(), kCap, out);
    EXPECT_EQ(r.ok(), !c.kind) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, *c.kind) << c.name;
    }
    EXPECT_EQ(out, c.read) << c.name;
  }
  writer.join();
}

TEST_F(ReadFileCapped, RelativeToADirectory) {
  write_file(dir_ / "sub" / "a.md", "aaa");
  UniqueFd dir(::open((dir_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::string out;
  ASSERT_TRUE(read_file_capped_at(dir.get(), "a.md", 10, out));
  EXPECT_EQ(out, "aaa");
  auto missing = read_file_capped_at(dir.get(), "b.md", 10, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReadErrorKind::NotFound);
}

// Beneath a directory: no link anywhere on the way, nothing outside it.
TEST_F(ReadFileCapped, BeneathADirectory) {
  write_file(dir_ / "top" / "run" / "summary.md", "ok");
  write_file(dir_ / "outside.md", "out");
  fs::create_directory_symlink(dir_ / "top" / "run", dir_ / "top" / "linked");
  fs::create_symlink("summary.md", dir_ / "top" / "run" / "alias.md");
  ASSERT_EQ(::mkfifo((dir_ / "top" / "run" / "fifo").c_str(), 0600), 0);
  UniqueFd top(::open((dir_ / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  struct Case {
    std::string path;
    bool ok;
    ReadErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"run/summary.md", true, {}},
      {"linked/summary.md", false, ReadErrorKind::NotRegular},
      {"run/alias.md", false, ReadErrorKind::NotRegular},
      {"../outside.md", false, ReadErrorKind::NotRegular},
      {(dir_ / "outside.md").string(), false, ReadErrorKind::NotRegular},
      {"run/fifo", false, ReadErrorKind::NotRegular},
      {"run/missing.md", false, ReadErrorKind::NotFound},
      {"missing/summary.md", false, ReadErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    std::string out;
    auto r = read_file_capped_at(top.get(), c.path.c_str(), 10, out, {.beneath = true});
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(out, "ok");
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.path;
    }
  }
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), p[0]);
    EXPECT_NE(::fcntl(p[0], F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed when its owner went
  UniqueFd w(p[1]);
  int raw = w.release();
  EXPECT_FALSE(w);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released, not closed
  w.reset(raw);
  w.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace kelvo
