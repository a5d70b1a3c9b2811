#include "sys/file_type.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// What one look sees at each kind of entry, with and without following a link at its end.
TEST(FileType, StatusWithAndWithoutFollowingLinks) {
  const fs::path dir =
      fs::temp_directory_path() / ("kelvo-file-type-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "d");
  { std::ofstream(dir / "f") << "12345"; }
  { std::ofstream(dir / "x") << "#!/bin/sh\n"; }
  ASSERT_EQ(::chmod((dir / "x").c_str(), 0700), 0);
  fs::create_symlink(dir / "f", dir / "to-f");
  fs::create_directory_symlink(dir / "d", dir / "to-d");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  struct Case {
    std::string name;
    std::optional<FileKind> no_follow;  // none: nothing seen
    std::optional<FileKind> following;
    bool absent;
  };
  const Case cases[] = {
      {"f", FileKind::Regular, FileKind::Regular, false},
      {"d", FileKind::Directory, FileKind::Directory, false},
      {"to-f", FileKind::Link, FileKind::Regular, false},
      {"to-d", FileKind::Link, FileKind::Directory, false},
      {"dangling", FileKind::Link, std::nullopt, false},
      {"missing", std::nullopt, std::nullopt, true},
      // A name below a file is no name at all, but not one that is known to be absent.
      {"f/below", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    const auto lst = status_no_follow(p);
    const auto st = status_following(p);
    EXPECT_EQ(lst ? std::optional<FileKind>(lst->kind) : std::nullopt, c.no_follow) << c.name;
    EXPECT_EQ(st ? std::optional<FileKind>(st->kind) : std::nullopt, c.following) << c.name;
    EXPECT_EQ(exists_following_links(p), c.following.has_value()) << c.name;
    EXPECT_EQ(is_regular_following_links(p), c.following == FileKind::Regular) << c.name;
    EXPECT_EQ(is_directory_following_links(p), c.following == FileKind::Directory) << c.name;
    EXPECT_EQ(absent_no_follow(p), c.absent) << c.name;
    if (lst) {
      EXPECT_TRUE(lst->ours) << c.name;
    }
  }
  EXPECT_EQ(status_no_follow(dir / "f")->size, 5u);
  EXPECT_EQ(status_following(dir / "to-f")->size, 5u);
  EXPECT_FALSE(status_following(dir / "f")->executable);
  EXPECT_TRUE(status_following(dir / "x")->executable);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvo
