#include "core/store_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "sys/fd.h"
#include "sys/temp_name.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

class StoreIo : public test_support::StoreFixture {
 protected:
  std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string err_of(const CoreResult<std::string>& r) { return r.ok() ? "ok" : r.error().message(); }
std::string err_of(const CoreResult<void>& r) { return r.ok() ? "ok" : r.error().message(); }

TEST_F(StoreIo, ReadsAreContainedAndCapped) {
  // Missing data root: the file's own name is reported, not the root's.
  EXPECT_EQ(err_of(read_entity_bytes(root_, "issues/x/issue.md")), "issue.md: not found");
  write_file(root_ / "x.md", "hello");
  write_file(root_ / "big.md", std::string(kEntityCap + 1, 'a'));
  write_file(root_ / "exact.md", std::string(kEntityCap, 'a'));
  write_file(dir_ / "outside.md", "secret");
  fs::create_directories(root_ / "adir.md");
  ASSERT_EQ(::mkfifo((root_ / "pipe.md").c_str(), 0600), 0);
  fs::create_directories(root_ / "issues");
  fs::create_symlink(root_ / "x.md", root_ / "link.md");
  fs::create_symlink(dir_ / "outside.md", root_ / "escape.md");
  fs::create_directory_symlink(dir_, root_ / "up");
  write_file(dir_ / ".brelt-sibling/y.md", "sibling");
  // Relative links, which the kernel's walk beneath the root follows itself.
  fs::create_symlink("x.md", root_ / "rel-link.md");
  fs::create_symlink("../x.md", root_ / "issues/up-link.md");
  fs::create_symlink("../outside.md", root_ / "rel-escape.md");
  fs::create_symlink("../../outside.md", root_ / "issues/deep-escape.md");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x.md", "ok"},
      {"issues/../x.md", "ok"},
      {"link.md", "ok"},
      {"rel-link.md", "ok"},
      {"issues/up-link.md", "ok"},
      {"rel-escape.md", "rel-escape.md: escapes brelt root"},
      {"issues/deep-escape.md", "deep-escape.md: escapes brelt root"},
      {"/etc/passwd", "passwd: escapes brelt root"},
      {"exact.md", "ok"},
      {"big.md", "big.md: file over 256 KiB cap"},
      {"escape.md", "escape.md: escapes brelt root"},
      {"up/outside.md", "outside.md: escapes brelt root"},
      {"../.brelt-sibling/y.md", "y.md: escapes brelt root"},
      {"adir.md", "adir.md: io error"},
      {"pipe.md", "pipe.md: io error"},
      {"nothing.md", "nothing.md: not found"},
  };
  for (const auto& [rel, want] : cases) {
    EXPECT_EQ(err_of(read_entity_bytes(root_, rel)), want) << rel;
  }
  EXPECT_EQ(*read_entity_bytes(root_, "link.md"), "hello");
  EXPECT_EQ(*read_entity_bytes(root_, "issues/up-link.md"), "hello");
  EXPECT_EQ(read_entity_bytes(root_, "exact.md")->size(), kEntityCap);
  std::string buf = "left over";
  ASSERT_TRUE(read_entity_into(root_, "x.md", buf));
  EXPECT_EQ(buf, "hello");
}

// The root is opened once for many reads; a root removed and made again at the same path is
// still read, not the one that is gone.
TEST_F(StoreIo, RootMadeAgainIsRead) {
  put("x.md", "first");
  EXPECT_EQ(*read_entity_bytes(root_, "x.md"), "first");
  fs::remove_all(root_);
  EXPECT_EQ(err_of(read_entity_bytes(root_, "x.md")), "x.md: not found");
  put("x.md", "second");
  EXPECT_EQ(*read_entity_bytes(root_, "x.md"), "second");
}

// A loader's worker has a descriptor table of its own: the root it opened there must not be
// taken for this thread's, where its number is free and may come to name something else.
TEST_F(StoreIo, RootOpenedInAnotherDescriptorTableIsNotUsedHere) {
  put("x.md", "inside");
  write_file(dir_ / "other/x.md", "other");
  std::string in_thread;
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_FILES), 0);
    auto r = read_entity_bytes(root_, "x.md");
    in_thread = r.ok() ? *r : err_of(r);
  }).join();
  EXPECT_EQ(in_thread, "inside");
  UniqueFd other(::open((dir_ / "other").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other);
  auto r = read_entity_bytes(root_, "x.md");
  EXPECT_EQ(r.ok() ? *r : err_of(r), "inside");
}

TEST_F(StoreIo, WriteCreatesRootAndReplacesAtomically) {
  ASSERT_TRUE(write_entity_atomic(root_, issue_file_path("abc"), "one").ok());
  EXPECT_EQ(slurp(root_ / "issues/abc/issue.md"), "one");
  ASSERT_TRUE(write_entity_atomic(root_, issue_file_path("abc"), "two").ok());
  EXPECT_EQ(slurp(root_ / "issues/abc/issue.md"), "two");
  EXPECT_EQ(names_in(root_ / "issues/abc"), std::vector<std::string>{"issue.md"});
  ASSERT_TRUE(write_entity_atomic(root_, "exact.md", std::string(kEntityCap, 'a')).ok());
}

TEST_F(StoreIo, WriteRefusals) {
  write_file(root_ / "inside.md", "keep");
  write_file(dir_ / "outside.md", "keep");
  fs::create_symlink(root_ / "inside.md", root_ / "link.md");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "out");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"big.md", "big.md: file over 256 KiB cap"},
      {"issues/../x.md", "x.md: escapes brelt root"},
      {"link.md", "link.md: escapes brelt root"},
      {"out/sub/x.md", "x.md: escapes brelt root"},
  };
  for (const auto& [rel, want] : cases) {
    std::string data = rel == "big.md" ? std::string(kEntityCap + 1, 'a') : "new";
    EXPECT_EQ(err_of(write_entity_atomic(root_, rel, data)), want) << rel;
  }
  // The link's own target is untouched; the escaping write created its directories first.
  EXPECT_EQ(slurp(root_ / "inside.md"), "keep");
  EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere/sub"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/sub/x.md"));
  EXPECT_FALSE(fs::exists(root_ / "big.md"));
}

// A write in a subdirectory of a repository whose tracker stands higher up must not start a
// second tracker; outside a repository, or with the root already there, nothing changes.
TEST_F(StoreIo, NoSecondTrackerBelowTheRepositorysOwn) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs, files;  // made below the case's directory
    std::string cwd;                       // the data root's parent, below the case's directory
    std::string tracker;                   // the tracker_above found, "" for none
  };
  const std::vector<Case> cases = {
      {"top", {".git", ".brelt"}, {}, "a/b", ".brelt"},
      {"git file", {".brelt"}, {".git"}, "a", ".brelt"},
      {"nearest", {".git", ".brelt", "a/.brelt"}, {}, "a/b", "a/.brelt"},
      {"no repository", {".brelt"}, {}, "a/b", ""},
      {"above the top", {".brelt", "a/.git"}, {}, "a/b", ""},
      {"cwd is the top", {".brelt", "a/.git"}, {}, "a", ""},
      {"file, not tracker", {".git"}, {".brelt"}, "a", ""},
      {"nested repository", {".git", ".brelt", "a/.git"}, {}, "a/b", ""},
  };
  for (const Case& c : cases) {
    const fs::path base = dir_ / c.name;
    for (const auto& d : c.dirs) fs::create_directories(base / d);
    for (const auto& f : c.files) write_file(base / f, "x");
    const fs::path root = base / c.cwd / ".brelt";
    fs::create_directories(root.parent_path());
    const auto found = tracker_above(root);
    EXPECT_EQ(found ? found->string() : "", c.tracker.empty() ? "" : (base / c.tracker).string())
        << c.name;
    const auto written = write_entity_atomic(root, "labels.md", "[]\n");
    if (c.tracker.empty()) {
      EXPECT_EQ(err_of(written), "ok") << c.name;
      EXPECT_EQ(slurp(root / "labels.md"), "[]\n") << c.name;
    } else {
      EXPECT_EQ(err_of(written), ".brelt: not here; the tracker is " + (base / c.tracker).string() +
                                     " (run kelvo there)")
          << c.name;
      EXPECT_FALSE(fs::exists(root)) << c.name;
      // A root that is there already is written to as before.
      fs::create_directories(root);
      EXPECT_EQ(err_of(write_entity_atomic(root, "labels.md", "[]\n")), "ok") << c.name;
    }
  }
}

TEST_F(StoreIo, ExclusiveCreateNeverReplaces) {
  write_file(dir_ / "outside.md", "keep");
  fs::create_directories(root_ / "m");
  fs::create_symlink(dir_ / "outside.md", root_ / "m/link.md");
  fs::create_symlink(dir_ / "gone.md", root_ / "m/dangling.md");
  struct Case {
    std::string rel;
    std::string bytes;
    std::string want;  // "created", "taken" or the error
  };
  const std::vector<Case> cases = {
      {"m/new.md", "one", "created"},
      {"m/new.md", "two", "taken"},
      {"m/link.md", "x", "taken"},
      {"m/dangling.md", "x", "taken"},
      {"m/big.md", std::string(kEntityCap + 1, 'a'), "big.md: file over 256 KiB cap"},
      {"m/../x.md", "x", "x.md: escapes brelt root"},
  };
  for (const auto& c : cases) {
    auto r = create_entity_exclusive(root_, c.rel, c.bytes);
    const std::string got = !r.ok() ? r.error().message() : *r ? "created" : "taken";
    EXPECT_EQ(got, c.want) << c.rel;
  }
  EXPECT_EQ(slurp(root_ / "m/new.md"), "one");
  EXPECT_EQ(slurp(dir_ / "outside.md"), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "gone.md"));
  EXPECT_EQ(names_in(root_ / "m"), (std::vector<std::string>{"dangling.md", "link.md", "new.md"}));
}

TEST_F(StoreIo, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  if (::geteuid() == 0) {
    // Root ignores directory permissions; a directory in the target's place makes the
    // rename fail instead.
    fs::create_directories(root_ / "d/issue.md");
    write_file(root_ / "d/issue.md/keep", "x");
    EXPECT_EQ(err_of(write_entity_atomic(root_, "d/issue.md", "new")), "issue.md: io error");
    EXPECT_EQ(names_in(root_ / "d"), std::vector<std::string>{"issue.md"});
    return;
  }
  write_file(root_ / "d/issue.md", "old");
  fs::permissions(root_ / "d", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(err_of(write_entity_atomic(root_, "d/issue.md", "new")), "issue.md: io error");
  fs::permissions(root_ / "d", fs::perms::owner_all);
  EXPECT_EQ(slurp(root_ / "d/issue.md"), "old");
  EXPECT_EQ(names_in(root_ / "d"), std::vector<std::string>{"issue.md"});
}

TEST_F(StoreIo, TemporaryNumbersAreTakenOnlyAtTheNamingStep) {
  const uint64_t before = temp_numbers_taken(TempKind::StoreReplace);
  EXPECT_FALSE(write_entity_atomic(root_, "big.md", std::string(kEntityCap + 1, 'a')).ok());
  EXPECT_FALSE(write_entity_atomic(root_, "a/../b.md", "x").ok());
  EXPECT_EQ(temp_numbers_taken(TempKind::StoreReplace), before);
  EXPECT_TRUE(write_entity_atomic(root_, "one.md", "x").ok());
  fs::create_directories(root_ / "dir.md/inner");
  EXPECT_FALSE(write_entity_atomic(root_, "dir.md", "x").ok());  // fails at the rename
  EXPECT_TRUE(write_entity_atomic(root_, "sub/two.diff", "x").ok());
  EXPECT_EQ(temp_numbers_taken(TempKind::StoreReplace), before + 3);
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"dir.md", "one.md", "sub"}));
}

TEST_F(StoreIo, TakenTemporaryNamesAreNeverWrittenThrough) {
  // The next names this process will use, taken in advance: a link to a file outside the
  // root, a dangling link, and a plain file.
  write_file(dir_ / "victim", "precious");
  fs::create_directories(root_);
  const std::string pid = std::to_string(::getpid());
  const uint64_t n = temp_numbers_taken(TempKind::StoreReplace);
  const auto tmp_name = [&](uint64_t k) {
    return root_ / ("labels.tmp." + pid + "-" + std::to_string(k));
  };
  fs::create_symlink(dir_ / "victim", tmp_name(n));
  fs::create_symlink(dir_ / "nowhere", tmp_name(n + 1));
  write_file(tmp_name(n + 2), "stale");

  ASSERT_EQ(err_of(write_entity_atomic(root_, "labels.md", "- name: x\n")), "ok");
  EXPECT_EQ(slurp(dir_ / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(slurp(tmp_name(n + 2)), "stale");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "labels.md")));
  EXPECT_EQ(slurp(root_ / "labels.md"), "- name: x\n");
  EXPECT_EQ(temp_numbers_taken(TempKind::StoreReplace), n + 4);
  // Sorted as names_in sorts, since the counter may have passed a power of ten.
  std::vector<std::string> want = {"labels.md", tmp_name(n).filename().string(),
                                   tmp_name(n + 1).filename().string(),
                                   tmp_name(n + 2).filename().string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(root_), want);
}

TEST_F(StoreIo, NewDirectoryAppearsWithItsFile) {
  // No data root yet: it is created with the directory.
  ASSERT_EQ(err_of(write_new_entity_dir(root_, "issues/a", "issue.md", "one")), "ok");
  EXPECT_EQ(slurp(root_ / "issues/a/issue.md"), "one");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"issues"}));
  EXPECT_EQ(names_in(root_ / "issues/a"), std::vector<std::string>{"issue.md"});

  // A directory that holds something already is never merged into; nothing is left over.
  write_file(root_ / "issues/b/keep", "x");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "out");
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"issues/b", "new", "issue.md: io error"},
      {"issues/c", std::string(kEntityCap + 1, 'a'), "issue.md: file over 256 KiB cap"},
      {"issues/../d", "new", "issue.md: escapes brelt root"},
      {"out/e", "new", "issue.md: escapes brelt root"},
  };
  for (const auto& [rel, bytes, want] : cases) {
    EXPECT_EQ(err_of(write_new_entity_dir(root_, rel, "issue.md", bytes)), want) << rel;
  }
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"issues", "out"}));
  EXPECT_EQ(names_in(root_ / "issues"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names_in(root_ / "issues/b"), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return child;
}

// A create killed while it filled its staging directory leaves that directory behind, named by
// the new directory and its process; the next create removes those whose process is gone, and
// only those. A running create's stays, and so do another user's, a link in such a name's
// place (never followed), a plain file, one that holds a directory, and names of other forms.
TEST_F(StoreIo, CreateRemovesStagingLeftByGoneProcesses) {
  const std::string gone = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  auto staging = [](const std::string& id, const std::string& pid) {
    return "." + id + "." + pid + ".tmp";
  };
  put(staging("a", gone) + "/issue.md", "x");
  put(staging("a", gone) + "/issue.tmp." + gone + "-0", "x");
  fs::create_directories(root_ / staging("b", gone));
  put(staging("c", self) + "/issue.md", "x");
  put(staging("d", gone) + "/sub/issue.md", "x");
  write_file(dir_ / "outside/keep", "x");
  fs::create_directory_symlink(dir_ / "outside", root_ / staging("e", gone));
  put(staging("f", gone), "a file");
  put(".g.tmp/issue.md", "x");
  put(staging("h", "0") + "/issue.md", "x");
  put(staging("i", "0" + gone) + "/issue.md", "x");
  std::vector<std::string> want = {
      staging("c", self), staging("d", gone), staging("e", gone),       staging("f", gone),
      ".g.tmp",           staging("h", "0"),  staging("i", "0" + gone), "issues"};
  // Only root can give a directory to another user.
  if (::geteuid() == 0) {
    put(staging("j", gone) + "/issue.md", "x");
    ASSERT_EQ(::chown((root_ / staging("j", gone)).c_str(), 65534, 65534), 0);
    want.push_back(staging("j", gone));
  }
  std::sort(want.begin(), want.end());

  ASSERT_EQ(err_of(write_new_entity_dir(root_, "issues/n", "issue.md", "new")), "ok");
  EXPECT_EQ(names_in(root_), want);
  EXPECT_EQ(slurp(root_ / "issues/n/issue.md"), "new");
  EXPECT_EQ(names_in(dir_ / "outside"), std::vector<std::string>{"keep"});
  EXPECT_EQ(names_in(root_ / staging("d", gone)), std::vector<std::string>{"sub"});
  EXPECT_EQ(names_in(root_ / staging("c", self)), std::vector<std::string>{"issue.md"});

  // The staging name carries this process's id: taken by a file, the create cannot stage.
  put(staging("m", self), "taken");
  EXPECT_EQ(err_of(write_new_entity_dir(root_, "issues/m", "issue.md", "new")),
            "issue.md: io error");
  EXPECT_FALSE(fs::exists(root_ / "issues/m"));
  EXPECT_EQ(slurp(root_ / staging("m", self)), "taken");
}

TEST(StoreNames, TemporaryNames) {
  EXPECT_EQ(replace_extension_name("issue.md", "tmp.7-0"), "issue.tmp.7-0");
  EXPECT_EQ(replace_extension_name("patch.diff", "tmp.7-1"), "patch.tmp.7-1");
  EXPECT_EQ(replace_extension_name("v1.2.3.md", "tmp.7-2"), "v1.2.3.tmp.7-2");
  EXPECT_EQ(replace_extension_name("README", "tmp.7-3"), "README.tmp.7-3");
  EXPECT_EQ(replace_extension_name(".gitignore", "tmp.7-4"), ".gitignore.tmp.7-4");
}

TEST(StoreNames, PathBuilders) {
  EXPECT_EQ(issue_file_path("i").string(), "issues/i/issue.md");
  EXPECT_EQ(pr_file_path("p").string(), "prs/p/pr.md");
  EXPECT_EQ(pr_patch_path("p").string(), "prs/p/patch.diff");
  EXPECT_EQ(pr_reviews_dir("p").string(), "prs/p/reviews");
  EXPECT_EQ(release_file_path("1.2.0").string(), "releases/1.2.0.md");
}

TEST(StoreNames, ContainmentByComponents) {
  EXPECT_TRUE(path_contained("/a/b", "/a/b"));
  EXPECT_TRUE(path_contained("/a/b/c", "/a/b"));
  EXPECT_FALSE(path_contained("/a/bc", "/a/b"));
  EXPECT_FALSE(path_contained("/a", "/a/b"));
}

// A store directory that could not be listed: missing only where nothing is, out of memory as
// such, anything else the store's io error.
TEST(ListErrorToCore, NamesWhyADirectoryCouldNotBeListed) {
  struct Case {
    ListError error;
    CoreErrorKind kind;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{ListErrorKind::NotFound, ENOENT}, CoreErrorKind::NotFound, "docs: not found"},
           {{ListErrorKind::NotDirectory, ENOTDIR}, CoreErrorKind::NotFound, "docs: not found"},
           {{ListErrorKind::Io, EMFILE}, CoreErrorKind::Io, "docs: io error"},
           {{ListErrorKind::Io, EIO}, CoreErrorKind::Io, "docs: io error"},
           {{ListErrorKind::Io, ENOMEM}, CoreErrorKind::Other, "docs: out of memory"},
       }) {
    const CoreError e = list_error_to_core(c.error, "docs");
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.out_of_memory(), c.error.error_number == ENOMEM) << c.message;
  }
}

}  // namespace
}  // namespace kelvo
