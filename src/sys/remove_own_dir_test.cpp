#include "sys/remove_own_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "sys/fd.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class RemoveOwnDir : public test_support::StoreFixture {
 protected:
  std::vector<std::string> names_in(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool remove(const std::string& name) const {
    UniqueFd parent(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return remove_own_flat_dir(parent.get(), name);
  }
};

// A directory of ours goes with its files and links (the links' targets stay); a link in its
// place, a plain file, a directory that holds a directory and another user's stay as they are.
TEST_F(RemoveOwnDir, OnlyOurOwnDirectoryOfFiles) {
  write_file(dir_ / "outside/keep", "x");
  write_file(dir_ / "flat/a", "x");
  write_file(dir_ / "flat/.b", "x");
  fs::create_symlink(dir_ / "outside/keep", dir_ / "flat/link");
  fs::create_directories(dir_ / "empty");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "linked");
  write_file(dir_ / "file", "x");
  write_file(dir_ / "deep/sub/a", "x");
  EXPECT_TRUE(remove("flat"));
  EXPECT_TRUE(remove("empty"));
  EXPECT_TRUE(remove("missing"));
  EXPECT_FALSE(remove("linked"));
  EXPECT_FALSE(remove("file"));
  EXPECT_FALSE(remove("deep"));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"deep", "file", "linked", "outside"}));
  EXPECT_EQ(names_in(dir_ / "outside"), std::vector<std::string>{"keep"});
  EXPECT_EQ(names_in(dir_ / "deep/sub"), std::vector<std::string>{"a"});
  // Only root can give a directory to another user.
  if (::geteuid() == 0) {
    write_file(dir_ / "theirs/a", "x");
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(remove("theirs"));
    EXPECT_EQ(names_in(dir_ / "theirs"), std::vector<std::string>{"a"});
  }
}

}  // namespace
}  // namespace kelvo
