#include "sys/file_type.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "sys/fd.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test_support::StoreFixture;

class FileType : public StoreFixture {};

// What each probe says of one path: a type, or the errno of the failing call.
struct Seen {
  std::optional<EntryType> entry;
  int entry_error = 0;
  std::optional<EntryType> followed;
  int followed_error = 0;
  bool exists = false;
  bool exists_followed = false;
  bool regular = false;
  bool directory = false;
  bool operator==(const Seen&) const = default;
};

Seen probe(const fs::path& p) {
  Seen s;
  if (auto e = entry_info(p)) {
    s.entry = e->type;
  } else {
    s.entry_error = e.error().error_number;
    EXPECT_EQ(e.error().missing(), s.entry_error == ENOENT) << p;
  }
  if (auto f = followed_info(p)) {
    s.followed = f->type;
  } else {
    s.followed_error = f.error().error_number;
  }
  s.exists = entry_exists(p);
  s.exists_followed = exists_following_links(p);
  s.regular = is_regular_following_links(p);
  s.directory = is_directory_following_links(p);
  return s;
}

TEST_F(FileType, EachProbeSeesTheEntryOrWhereItsLinksLead) {
  write_file(dir_ / "file", "bytes");
  fs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "file", dir_ / "to-file");
  fs::create_symlink(dir_ / "dir", dir_ / "to-dir");
  fs::create_symlink("to-file", dir_ / "to-link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  using T = EntryType;
  struct Case {
    std::string name;
    Seen seen;
  };
  const Case cases[] = {
      {"file", {T::File, 0, T::File, 0, true, true, true, false}},
      {"dir", {T::Dir, 0, T::Dir, 0, true, true, false, true}},
      {"fifo", {T::Other, 0, T::Other, 0, true, true, false, false}},
      {"to-file", {T::Symlink, 0, T::File, 0, true, true, true, false}},
      {"to-dir", {T::Symlink, 0, T::Dir, 0, true, true, false, true}},
      {"to-link", {T::Symlink, 0, T::File, 0, true, true, true, false}},
      {"dangling", {T::Symlink, 0, {}, ENOENT, true, false, false, false}},
      {"missing", {{}, ENOENT, {}, ENOENT, false, false, false, false}},
      {"missing/below", {{}, ENOENT, {}, ENOENT, false, false, false, false}},
      {"file/below", {{}, ENOTDIR, {}, ENOTDIR, false, false, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(probe(dir_ / c.name), c.seen) << c.name;
}

// A relative name is looked up from the directory given, not from the working directory.
TEST_F(FileType, ARelativeNameIsTakenFromTheDirectoryGiven) {
  write_file(dir_ / "sub" / "file", "bytes");
  fs::create_symlink("file", dir_ / "sub" / "link");
  UniqueFd sub(::open((dir_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sub);
  auto file = entry_info("file", sub.get());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, EntryType::File);
  EXPECT_EQ(file->size, 5u);
  auto link = entry_info("link", sub.get());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, EntryType::Symlink);
  auto missing = entry_info("sub", sub.get());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  EXPECT_TRUE(nothing_at(sub.get(), "sub"));
  EXPECT_FALSE(nothing_at(sub.get(), "link"));
  // An absolute path ignores the directory.
  auto absolute = entry_info(dir_ / "sub", sub.get());
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->type, EntryType::Dir);
}

TEST_F(FileType, SizeModeOwnerAndIdentity) {
  write_file(dir_ / "script", "#!/bin/sh\n");
  write_file(dir_ / "plain", "");
  ASSERT_EQ(::chmod((dir_ / "script").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir_ / "plain").c_str(), 0644), 0);
  fs::create_hard_link(dir_ / "script", dir_ / "again");
  fs::create_symlink(dir_ / "script", dir_ / "link");

  auto script = entry_info(dir_ / "script");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->size, 10u);
  EXPECT_TRUE(script->executable);
  EXPECT_TRUE(script->ours);
  auto plain = entry_info(dir_ / "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size, 0u);
  EXPECT_FALSE(plain->executable);
  EXPECT_FALSE(plain->same_file(*script));

  auto again = entry_info(dir_ / "again");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_file(*script));
  // The link is a file of its own; what it leads to is the script.
  auto link = entry_info(dir_ / "link");
  auto followed = followed_info(dir_ / "link");
  ASSERT_TRUE(link && followed);
  EXPECT_FALSE(link->same_file(*script));
  EXPECT_TRUE(followed->same_file(*script));

  UniqueFd fd(::open((dir_ / "script").c_str(), O_RDONLY | O_CLOEXEC));
  auto open = open_file_info(fd.get());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, EntryType::File);
  EXPECT_TRUE(open->same_file(*script));
  auto closed = open_file_info(-1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().error_number, EBADF);
  EXPECT_FALSE(closed.error().missing());

  // Another user's: one made so where this process may, else root's own directory.
  fs::path theirs = "/";
  if (::getuid() == 0) {
    theirs = dir_ / "theirs";
    write_file(theirs, "");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  auto other = entry_info(theirs);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ours);
}

TEST_F(FileType, ResolvedPathFollowsEveryLinkAndDotDot) {
  fs::create_directories(dir_ / "a" / "b");
  write_file(dir_ / "a" / "b" / "f", "");
  fs::create_symlink(dir_ / "a" / "b", dir_ / "lb");
  fs::create_symlink("lb/f", dir_ / "lf");
  const fs::path real = fs::canonical(dir_);
  EXPECT_EQ(resolved_path(dir_ / "lf"), real / "a" / "b" / "f");
  EXPECT_EQ(resolved_path(dir_ / "lb" / ".." / "b" / "." / "f"), real / "a" / "b" / "f");
  EXPECT_EQ(resolved_path(dir_ / "a" / "missing"), std::nullopt);
  EXPECT_EQ(resolved_path(dir_ / "a" / "b" / "f" / ".."), std::nullopt);
}

// What one look sees at each kind of entry, with and without following a link at its end.
TEST_F(FileType, StatusWithAndWithoutFollowingLinks) {
  const fs::path dir = dir_;
  fs::create_directories(dir / "d");
  { std::ofstream(dir / "f") << "12345"; }
  { std::ofstream(dir / "x") << "#!/bin/sh\n"; }
  ASSERT_EQ(::chmod((dir / "x").c_str(), 0700), 0);
  fs::create_symlink(dir / "f", dir / "to-f");
  fs::create_directory_symlink(dir / "d", dir / "to-d");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  struct Case {
    std::string name;
    std::optional<EntryType> no_follow;  // none: nothing seen
    std::optional<EntryType> following;
    bool absent;
  };
  const Case cases[] = {
      {"f", EntryType::File, EntryType::File, false},
      {"d", EntryType::Dir, EntryType::Dir, false},
      {"to-f", EntryType::Symlink, EntryType::File, false},
      {"to-d", EntryType::Symlink, EntryType::Dir, false},
      {"dangling", EntryType::Symlink, std::nullopt, false},
      {"missing", std::nullopt, std::nullopt, true},
      // A name below a file is no name at all, but not one that is known to be absent.
      {"f/below", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    const auto lst = entry_info(p);
    const auto st = followed_info(p);
    EXPECT_EQ(lst ? std::optional<EntryType>(lst->type) : std::nullopt, c.no_follow) << c.name;
    EXPECT_EQ(st ? std::optional<EntryType>(st->type) : std::nullopt, c.following) << c.name;
    EXPECT_EQ(exists_following_links(p), c.following.has_value()) << c.name;
    EXPECT_EQ(is_regular_following_links(p), c.following == EntryType::File) << c.name;
    EXPECT_EQ(is_directory_following_links(p), c.following == EntryType::Dir) << c.name;
    EXPECT_EQ(nothing_at(kWorkingDirFd, p.c_str()), c.absent) << c.name;
    if (lst) {
      EXPECT_TRUE(lst->ours) << c.name;
    }
  }
  EXPECT_EQ(entry_info(dir / "f")->size, 5u);
  EXPECT_EQ(followed_info(dir / "to-f")->size, 5u);
  EXPECT_FALSE(followed_info(dir / "f")->executable);
  EXPECT_TRUE(followed_info(dir / "x")->executable);
}

}  // namespace
}  // namespace kelvo
