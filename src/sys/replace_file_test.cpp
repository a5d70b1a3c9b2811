#include "sys/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sys/fd.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public test_support::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    target_ = dir_ / "target.md";
    tmp_ = dir_ / "target.tmp";
  }

  // The names in the test directory, so that a temporary file left anywhere shows.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path target_;
  fs::path tmp_;
};

// Every variant the writers use: what lies at the temporary name is reclaimed, or taken as a
// sign to move on, and never written through; the target is replaced only by a whole file.
TEST_F(ReplaceFile, TemporaryNameIsReclaimedOrLeftButNeverWrittenThrough) {
  struct Case {
    const char* what;
    ReplaceOptions options;
    ReplaceOutcome outcome;
  };
  const Case cases[] = {
      {"exclusive", {}, ReplaceOutcome::TempTaken},
      {"exclusive, no replacing", {.keep_existing = true}, ReplaceOutcome::TempTaken},
      {"reclaimed", {.reclaim_temp = true}, ReplaceOutcome::Replaced},
      {"reclaimed, best effort",
       {.reclaim_temp = true, .flush = Flush::BestEffort},
       ReplaceOutcome::Replaced},
      {"reclaimed, unflushed",
       {.reclaim_temp = true, .flush = Flush::None},
       ReplaceOutcome::Replaced},
      {"exclusive, unnamed until whole", {.unnamed_until_whole = true}, ReplaceOutcome::TempTaken},
      {"reclaimed, unnamed until whole",
       {.reclaim_temp = true, .unnamed_until_whole = true},
       ReplaceOutcome::Replaced},
      {"reclaimed, no replacing, unnamed until whole",
       {.reclaim_temp = true, .keep_existing = true, .unnamed_until_whole = true},
       ReplaceOutcome::Replaced},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(dir_ / "victim", "keep");
    fs::create_symlink(dir_ / "victim", tmp_);
    if (!c.options.keep_existing) write_file(target_, "old");

    EXPECT_EQ(replace_file(target_, tmp_, std::string("new"), c.options), c.outcome) << c.what;
    EXPECT_EQ(slurp(dir_ / "victim"), "keep") << c.what;
    if (c.outcome == ReplaceOutcome::Replaced) {
      EXPECT_EQ(slurp(target_), "new") << c.what;
      EXPECT_EQ(names(), (std::vector<std::string>{"target.md", "victim"})) << c.what;
    } else {
      EXPECT_TRUE(fs::is_symlink(tmp_)) << c.what;
      EXPECT_EQ(fs::exists(target_) ? slurp(target_) : "-", c.options.keep_existing ? "-" : "old")
          << c.what;
    }
  }
}

// A rename that fails (a directory holding a file in the target's place) leaves the target
// as it was and no temporary file, whichever variant wrote it.
TEST_F(ReplaceFile, FailureLeavesNoTemporaryFile) {
  const ReplaceOptions variants[] = {
      {},
      {.reclaim_temp = true},
      {.reclaim_temp = true, .flush = Flush::BestEffort},
      {.reclaim_temp = true, .flush = Flush::None},
      {.unnamed_until_whole = true},
      {.reclaim_temp = true, .unnamed_until_whole = true},
  };
  write_file(target_ / "inside", "x");
  for (const ReplaceOptions& options : variants) {
    EXPECT_EQ(replace_file(target_, tmp_, std::string_view("new"), options),
              ReplaceOutcome::Failed);
    EXPECT_EQ(names(), std::vector<std::string>{"target.md"});
    EXPECT_EQ(slurp(target_ / "inside"), "x");
  }
}

TEST_F(ReplaceFile, KeepExistingCreatesOnlyWhereNothingIs) {
  const ReplaceOptions variants[] = {
      {.keep_existing = true},
      {.keep_existing = true, .unnamed_until_whole = true},
  };
  for (const ReplaceOptions& options : variants) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    EXPECT_EQ(replace_file(target_, tmp_, "first", options), ReplaceOutcome::Replaced);
    EXPECT_EQ(slurp(target_), "first");
    EXPECT_EQ(replace_file(target_, tmp_, "second", options), ReplaceOutcome::TargetExists);
    EXPECT_EQ(slurp(target_), "first");
    // A dangling link takes the name as well.
    const fs::path link = dir_ / "link.md";
    fs::create_symlink(dir_ / "nowhere", link);
    EXPECT_EQ(replace_file(link, tmp_, "third", options), ReplaceOutcome::TargetExists);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(names(), (std::vector<std::string>{"link.md", "target.md"}));
  }
}

// Where nothing is at the target, the file comes there under no other name, and a link at the
// temporary name goes; where something is, it is replaced whole, a link included, which is
// never followed.
TEST_F(ReplaceFile, UnnamedUntilWholeCreatesOrReplaces) {
  struct Case {
    const char* what;
    const char* at_target;  // "": nothing; "file": a file; "link": a link to the victim
    bool link_at_tmp;
  };
  const Case cases[] = {
      {"nothing there", "", false},    {"nothing there, a link at the temporary name", "", true},
      {"a file there", "file", false}, {"a file there, a link at the temporary name", "file", true},
      {"a link there", "link", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(dir_ / "victim", "keep");
    if (std::string_view(c.at_target) == "file") write_file(target_, "old");
    if (std::string_view(c.at_target) == "link") fs::create_symlink(dir_ / "victim", target_);
    if (c.link_at_tmp) fs::create_symlink(dir_ / "victim", tmp_);
    EXPECT_TRUE(replace_unnamed_until_whole(target_, tmp_, std::string("new"))) << c.what;
    EXPECT_FALSE(fs::is_symlink(target_)) << c.what;
    EXPECT_EQ(slurp(target_), "new") << c.what;
    EXPECT_EQ(slurp(dir_ / "victim"), "keep") << c.what;
    EXPECT_EQ(names(), (std::vector<std::string>{"target.md", "victim"})) << c.what;
  }
  // A directory at the temporary name that cannot be reclaimed fails the write.
  fs::remove(tmp_);
  fs::create_directories(tmp_ / "inside");
  EXPECT_FALSE(replace_unnamed_until_whole(target_, tmp_, std::string("newer")));
  EXPECT_EQ(slurp(target_), "new");
}

// The content may be the whole of open files, each read from its start wherever its offset
// stands, one after the other; the file gets the usual mode less the umask.
TEST_F(ReplaceFile, ContentOfOpenFilesAndTheFileMode) {
  const std::string big(200000, 'b');
  write_file(dir_ / "a", "first\n");
  write_file(dir_ / "b", big);
  UniqueFd a(::open((dir_ / "a").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd b(::open((dir_ / "b").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(::lseek(a.get(), 3, SEEK_SET), 3);
  const int fds[] = {a.get(), b.get()};
  for (const bool unnamed : {false, true}) {
    ASSERT_EQ(::lseek(a.get(), 3, SEEK_SET), 3);
    const mode_t old_mask = ::umask(027);
    const ReplaceOutcome done = replace_file(target_, tmp_, FileContent::contents_of(fds),
                                             {.unnamed_until_whole = unnamed});
    ::umask(old_mask);
    ASSERT_EQ(done, ReplaceOutcome::Replaced) << unnamed;
    EXPECT_EQ(slurp(target_), "first\n" + big) << unnamed;
    EXPECT_EQ(::lseek(a.get(), 0, SEEK_CUR), 3) << unnamed;
    struct stat st;
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << unnamed;
    fs::remove(target_);
  }
}

TEST_F(ReplaceFile, NewFileIsNeverWrittenThroughAnExistingName) {
  const fs::path file = dir_ / "scratch.diff";
  EXPECT_TRUE(write_new_file(file, "patch").ok());
  EXPECT_EQ(slurp(file), "patch");
  auto again = write_new_file(file, "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), FreshFailure::Taken);
  EXPECT_EQ(slurp(file), "patch");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace kelvo
