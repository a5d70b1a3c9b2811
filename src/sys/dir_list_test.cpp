#include "sys/dir_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "sys/fd.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test_support::StoreFixture;

class DirList : public StoreFixture {
 protected:
  static std::vector<std::pair<std::string, EntryType>> sorted(std::vector<DirEntry> entries) {
    std::vector<std::pair<std::string, EntryType>> out;
    for (auto& e : entries) out.emplace_back(std::move(e.name), e.type);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DirList, EachEntryWithItsOwnType) {
  const fs::path d = dir_ / "d";
  write_file(d / "file.md", "x");
  fs::create_directory(d / "sub");
  write_file(d / "sub" / "inner", "not listed");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink(d / "sub", d / "link-to-dir");
  fs::create_symlink(d / "file.md", d / "link-to-file");
  fs::create_symlink(d / "gone", d / "dangling");
  write_file(d / std::string("bad\xff\xfe name"), "");  // not UTF-8: bytes kept as they are
  const std::vector<std::pair<std::string, EntryType>> want = {
      {std::string("bad\xff\xfe name"), EntryType::File},
      {"dangling", EntryType::Symlink},
      {"fifo", EntryType::Other},
      {"file.md", EntryType::File},
      {"link-to-dir", EntryType::Symlink},
      {"link-to-file", EntryType::Symlink},
      {"sub", EntryType::Dir},
  };
  auto listed = list_dir(d);
  ASSERT_TRUE(listed);
  EXPECT_EQ(sorted(*listed), want);

  // The same through an open parent, and one entry at a time.
  UniqueFd parent(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  auto at = list_dir_at(parent.get(), "d");
  ASSERT_TRUE(at);
  EXPECT_EQ(sorted(*at), want);

  auto reader = DirReader::open(d);
  ASSERT_TRUE(reader);
  std::vector<DirEntry> one_by_one;
  DirEntry e;
  for (;;) {
    auto more = reader->next(e);
    ASSERT_TRUE(more);
    if (!*more) break;
    // The reader's descriptor opens entries relative to the listed directory.
    if (e.name == "file.md") {
      EXPECT_EQ(::faccessat(reader->fd(), e.name.c_str(), F_OK, 0), 0);
    }
    one_by_one.push_back(e);
  }
  EXPECT_EQ(sorted(one_by_one), want);
}

TEST_F(DirList, EmptyDirectoryAndFailures) {
  fs::create_directory(dir_ / "empty");
  write_file(dir_ / "file", "x");
  fs::create_symlink(dir_ / "empty", dir_ / "link");
  auto empty = list_dir(dir_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto via_link = list_dir(dir_ / "link");  // the listed directory itself may be a link
  ASSERT_TRUE(via_link);
  EXPECT_TRUE(via_link->empty());

  struct Case {
    fs::path path;
    bool no_follow;
    ListErrorKind kind;
  };
  for (const Case& c : {Case{dir_ / "missing", false, ListErrorKind::NotFound},
                        Case{dir_ / "missing" / "below", false, ListErrorKind::NotFound},
                        Case{dir_ / "file", false, ListErrorKind::NotDirectory},
                        Case{dir_ / "link", true, ListErrorKind::NotDirectory}}) {
    auto r = DirReader::open_at(AT_FDCWD, c.path.c_str(), ListOptions{.no_follow = c.no_follow});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    if (!c.no_follow) {
      auto listed = list_dir(c.path);
      ASSERT_FALSE(listed) << c.path;
      EXPECT_EQ(listed.error().kind, c.kind) << c.path;
    }
  }
  EXPECT_TRUE(DirReader::open_at(AT_FDCWD, (dir_ / "empty").c_str(), {.no_follow = true}));
}

}  // namespace
}  // namespace kelvo
