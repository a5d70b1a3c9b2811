#include "sys/temp_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kelvo
