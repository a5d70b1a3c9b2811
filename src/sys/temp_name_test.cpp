#include "sys/temp_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Sets TMPDIR (or unsets it with nullopt) for one scope.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::optional<std::string>& value) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirScope() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TempName, DirectoryFromTheEnvironment) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string dir;
  };
  for (const Case& c : {Case{std::nullopt, "/tmp"}, Case{"", "/tmp"}, Case{"/var/x", "/var/x"},
                        Case{"/var/x/", "/var/x/"}}) {
    TmpdirScope scope(c.tmpdir);
    EXPECT_EQ(temp_dir(), c.dir) << c.tmpdir.value_or("(unset)");
    EXPECT_EQ(temp_path("kelvo-pr-1-0"), std::filesystem::path(c.dir) / "kelvo-pr-1-0");
  }
}

TEST(TempName, NamesCarryTheProcessIdAndTheNumber) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temp_name("tmp.", 0), "tmp." + pid + "-0");
  EXPECT_EQ(temp_name("kelvo-merge-zip-", 17), "kelvo-merge-zip-" + pid + "-17");
  EXPECT_EQ(temp_name("kelvo-rel-", 2, "1.2.0"), "kelvo-rel-" + pid + "-1.2.0-2");
}

TEST(TempName, EachKindCountsOnItsOwnFromEveryThread) {
  // Other tests in this binary may write through the store: count from what is taken now.
  const uint64_t store_before = temp_numbers_taken(TempKind::StoreReplace);
  const uint64_t gate_before = temp_numbers_taken(TempKind::MergeGate);
  const uint64_t first = next_temp_number(TempKind::ReleaseBuild);
  EXPECT_EQ(next_temp_number(TempKind::ReleaseBuild), first + 1);

  const int kThreads = 8, kEach = 500;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&taken, t] {
        for (int i = 0; i < kEach; ++i) taken[t].push_back(next_temp_number(TempKind::PrMerge));
      });
    }
  }
  std::set<uint64_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});  // no number handed out twice
  EXPECT_EQ(*all.rbegin() - *all.begin(), uint64_t{kThreads * kEach - 1});  // none skipped
  EXPECT_EQ(temp_numbers_taken(TempKind::PrMerge), *all.rbegin() + 1);
  EXPECT_EQ(temp_numbers_taken(TempKind::ReleaseBuild), first + 2);
  EXPECT_EQ(temp_numbers_taken(TempKind::StoreReplace), store_before);
  EXPECT_EQ(temp_numbers_taken(TempKind::MergeGate), gate_before);
}

// Every maker of fresh names passes over a name that anything holds (a file, a directory, a
// link, a dangling one included), never writing through it or taking it over, and gives up
// after 64 taken names; a failure that another name would not mend ends the search at once.
TEST(TempName, FreshEntriesPassOverTakenNamesAndGiveUp) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("kelvo-fresh-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "victim");
  { std::ofstream(dir / "victim" / "file") << "precious\n"; }
  const auto name_of = [&](uint64_t n) { return dir / ("fresh-" + std::to_string(n)); };
  // Plants something at each of the next `count` names of the kind's counter.
  const auto plant = [&](TempKind kind, int count) {
    const uint64_t next = temp_numbers_taken(kind);
    for (int i = 0; i < count; ++i) {
      const fs::path at = name_of(next + static_cast<uint64_t>(i));
      switch (i % 4) {
        case 0:
          fs::create_symlink(dir / "victim" / "file", at);
          break;
        case 1:
          fs::create_directory_symlink(dir / "victim", at);
          break;
        case 2:
          fs::create_symlink(dir / "nowhere", at);
          break;
        default:
          fs::create_directories(at);
          break;
      }
    }
    return next + static_cast<uint64_t>(count);
  };
  for (const int count : {0, 1, 5, 63}) {
    const uint64_t file_at = plant(TempKind::CiOutput, count);
    auto file = make_fresh_file(TempKind::CiOutput, name_of);
    ASSERT_TRUE(file.ok()) << count;
    EXPECT_EQ(file->path, name_of(file_at)) << count;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file->path))) << count;
    const uint64_t dir_at = plant(TempKind::CiOutput, count);
    auto made = make_fresh_dir(TempKind::CiOutput, name_of);
    ASSERT_TRUE(made.ok()) << count;
    EXPECT_EQ(*made, name_of(dir_at)) << count;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*made))) << count;
  }
  const uint64_t before = plant(TempKind::CiOutput, 64);
  auto file = make_fresh_file(TempKind::CiOutput, name_of);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), FreshFailure::Taken);
  EXPECT_EQ(temp_numbers_taken(TempKind::CiOutput), before);  // 64 tries, one number each
  plant(TempKind::CiOutput, 64);
  auto made = make_fresh_dir(TempKind::CiOutput, name_of);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), FreshFailure::Taken);
  // A name in a directory that is a file: no other name would do better.
  const uint64_t first = temp_numbers_taken(TempKind::CiOutput);
  auto refused = make_fresh_file(
      TempKind::CiOutput, [&](uint64_t n) { return dir / "victim" / "file" / std::to_string(n); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FreshFailure::Failed);
  EXPECT_EQ(temp_numbers_taken(TempKind::CiOutput), first + 1);
  // Nothing planted was followed, changed or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "victim"), fs::directory_iterator()), 1);
  std::ifstream in(dir / "victim" / "file");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious\n");
  fs::remove_all(dir);
}

// The missing directories above a fresh directory's first name are made first, as git and
// unzip would make them for the scratch they are given.
TEST(TempName, AFreshDirectoryMakesItsParents) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("kelvo-fresh-parents-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto made = make_fresh_dir(TempKind::CiOutput,
                             [&](uint64_t n) { return dir / "a" / "b" / std::to_string(n); });
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_directory(*made));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvo
