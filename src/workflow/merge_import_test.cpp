#include "workflow/merge_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/records.h"
#include "sys/process.h"
#include "testing/store_fixture.h"
#include "workflow/git.h"

namespace kelvo {
namespace {

const std::string kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
const std::string kTs1 = "2026-01-01T00:00:01.000000000Z";
const std::string kTs2 = "2026-01-01T00:00:02.000000000Z";
const std::string kPatch =
    "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-one\n+two\n";

std::string pr_text(const std::string& id, const std::string& head, const std::string& base,
                    const std::string& state = "open", const std::string& created = kTs1) {
  return "---\nid: " + id + "\ntitle: t\nstate: " + state + "\nbase: " + base + "\nhead: " + head +
         "\ncreated: " + created + "\n---\nbody\n";
}

std::string error_of(const Result<PrImport, CliError>& r) {
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind, CliErrorKind::Error);
  return r.error().message;
}

// A program the test needs: missing, the test skips, except under CI where that is a failure.
bool have_program(const std::string& name, const std::string& arg) {
  RunSpec spec;
  spec.argv = {name, arg};
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  auto r = run_process(spec);
  return r.ok() && r->status.exited && r->status.code != 127;
}

#define REQUIRE_PROGRAM(name, arg)                                       \
  do {                                                                   \
    if (!have_program(name, arg)) {                                      \
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << name " missing"; \
      GTEST_SKIP() << name " missing";                                   \
    }                                                                    \
  } while (0)

// --- check_ref_name -------------------------------------------------------------------------

TEST(CheckRefName, AcceptsCleanedRefsAndNamesTheBadOnes) {
  const std::string long_ref(170, 'r');
  struct Case {
    std::string label, value, want;  // want: the cleaned value, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"branch", "main", "main", true},
      {"base", "  feat/x \n", "feat/x", true},
      {"branch", "fe\r\nat", "feat", true},  // line ends are dropped, not judged
      {"branch",
       "f\xc3\xa9"
       "at",
       "f\xc3\xa9"
       "at",
       true},
      {"branch", long_ref, std::string(160, 'r'), true},
      {"branch", "", "branch : bad ref", false},
      {"base", " \n ", "base : bad ref", false},
      {"base", "-x", "base -x: bad ref", false},
      {"branch", "a b", "branch a b: bad ref", false},
      {"branch", "a\tb", "branch a\tb: bad ref", false},
      {"branch", "a\x01z", "branch a\x01z: bad ref", false},
      {"branch", "a\x7fz", "branch a\x7fz: bad ref", false},
      {"branch", "a\xc2\x85z", "branch a\xc2\x85z: bad ref", false},  // NEL
      {"branch", "a\xc2\xa0z", "branch a\xc2\xa0z: bad ref", false},  // no-break space
      {"branch", "a\xe2\x80\x83z", "branch a\xe2\x80\x83z: bad ref", false},
  };
  for (const auto& c : cases) {
    auto r = check_ref_name(c.label, c.value);
    ASSERT_EQ(r.ok(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().kind, CliErrorKind::Error);
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

// --- find_pr_id_in_patch --------------------------------------------------------------------

std::string adds_pr(const std::string& id, const std::string& extra = "") {
  return "diff --git a/.brelt/prs/" + id + "/pr.md b/.brelt/prs/" + id +
         "/pr.md\nnew file mode 100644\n--- /dev/null\n+++ b/.brelt/prs/" + id +
         "/pr.md\n@@ -0,0 +1,3 @@\n+---\n+id: " + id + "\n" + extra;
}

std::string nth_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

TEST(FindPrIdInPatch, PicksTheIdThePatchNames) {
  std::string nine_in_one = "diff --git a/x b/x\n";
  for (int i = 1; i <= 9; ++i) nine_in_one += "+ .brelt/prs/" + nth_id(i) + "/pr.md\n";
  std::string eight_then_ninth;
  for (int i = 1; i <= 8; ++i) eight_then_ninth += adds_pr(nth_id(i));
  struct Case {
    std::string name, patch, branch;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", kPatch, "feat", std::nullopt},
      {"one", "From x\n" + adds_pr(kA), "feat", kA},
      {"one named twice", adds_pr(kA) + adds_pr(kA), "feat", kA},
      {"several, bare head", adds_pr(kA, "+head: other\n") + adds_pr(kB, "+head: feat\n"), "feat",
       kB},
      {"several, quoted head", adds_pr(kA) + adds_pr(kB, "+head: \"feat\"\n"), "feat", kB},
      {"several, no head line: the first", adds_pr(kB) + adds_pr(kA), "feat", kB},
      {"head in a section of no candidate: the first",
       adds_pr(kB) + adds_pr(kA) + "diff --git a/y b/y\n+head: feat\n", "feat", kB},
      {"quoted header counts", "diff --git \"a/.brelt/prs/" + kA + "/pr.md\" b/z\n" + adds_pr(kB),
       "feat", kA},
      {"section not from a/ is ignored", "diff --git c/.brelt/prs/" + kA + "/pr.md\n", "feat",
       std::nullopt},
      {"text before the first diff is ignored", ".brelt/prs/" + kA + "/pr.md\n" + kPatch, "feat",
       std::nullopt},
      {"not a version-4 id", adds_pr("aaaaaaaa-aaaa-1aaa-8aaa-aaaaaaaaaaaa"), "feat", std::nullopt},
      {"upper case id", adds_pr("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"), "feat", std::nullopt},
      {"not followed by /pr.md", "diff --git a/.brelt/prs/" + kA + "/patch.diff\n", "feat",
       std::nullopt},
      // Eight candidates stop the collection: the ninth, though its section names the head,
      // is no candidate, so the first one wins.
      {"collection stops at eight", eight_then_ninth + adds_pr(nth_id(9), "+head: feat\n"), "feat",
       nth_id(1)},
      // Within one section every id counts, and every section is searched for the head.
      {"ninth in one section",
       nine_in_one + "diff --git a/w b/w\n+head: feat\n.brelt/prs/" + nth_id(9) + "/pr.md\n",
       "feat", nth_id(9)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_pr_id_in_patch(c.patch, c.branch), c.want) << c.name;
  }
}

// A patch from outside may name ids by the hundred thousand: the answer still comes in one pass
// (a search per id and section would take minutes here).
TEST(FindPrIdInPatch, ManyIdsInOneSection) {
  const int n = 100000;
  std::string patch = "diff --git a/x b/x\n";
  patch.reserve(static_cast<size_t>(n) * 60);
  for (int i = 1; i <= n; ++i) patch += "+ .brelt/prs/" + nth_id(i) + "/pr.md\n";
  patch += "diff --git a/w b/w\n+head: feat\n.brelt/prs/" + nth_id(n) + "/pr.md\n";
  for (int i = 0; i < 2000; ++i) patch += "diff --git a/v b/v\n+head: feat\n";
  EXPECT_EQ(find_pr_id_in_patch(patch, "feat"), nth_id(n));
}

TEST(SplitPatchSections, TextBeforeTheFirstDiffIsASection) {
  EXPECT_EQ(split_patch_sections("head\ndiff --git a/x\ndiff --git a/y"),
            (std::vector<std::string_view>{"head\n", "a/x\n", "a/y"}));
  EXPECT_EQ(split_patch_sections("diff --git a/x"), (std::vector<std::string_view>{"", "a/x"}));
  EXPECT_EQ(split_patch_sections(""), std::vector<std::string_view>{""});
}

// --- files and folders ----------------------------------------------------------------------

class MergeImportFiles : public test_support::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    StoreFixture::TearDown();
  }
  // Whatever the import left in the temporary directory.
  std::vector<std::string> tmp_left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename());
    return names;
  }
  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(MergeImportFiles, MergeTempPathNamesAndCounts) {
  const std::string pid = std::to_string(::getpid());
  const fs::path first = merge_temp_path("zip");
  const std::string prefix = (tmp_ / ("kelvo-merge-zip-" + pid + "-")).string();
  ASSERT_EQ(first.string().substr(0, prefix.size()), prefix);
  const uint64_t n = std::stoull(first.string().substr(prefix.size()));
  // One counter for every tag.
  EXPECT_EQ(merge_temp_path("wt"), tmp_ / ("kelvo-merge-wt-" + pid + "-" + std::to_string(n + 1)));
  EXPECT_EQ(merge_temp_path("patch.diff"),
            tmp_ / ("kelvo-merge-patch.diff-" + pid + "-" + std::to_string(n + 2)));
  EXPECT_TRUE(tmp_left().empty());  // nothing is created

  ::unsetenv("TMPDIR");
  EXPECT_EQ(merge_temp_path("wt"),
            fs::path("/tmp/kelvo-merge-wt-" + pid + "-" + std::to_string(n + 3)));
  // A relative temporary directory still names one place wherever git runs.
  ::setenv("TMPDIR", "rel-tmp", 1);
  EXPECT_EQ(merge_temp_path("wt"), fs::current_path() / "rel-tmp" /
                                       ("kelvo-merge-wt-" + pid + "-" + std::to_string(n + 4)));
}

// A TMPDIR beginning with '-' where no absolute path can be had (the working directory is
// gone): the name is still no option for git or unzip.
TEST_F(MergeImportFiles, MergeTempPathNeverReadsAsAnOption) {
  const int here = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(here, 0);
  fs::create_directories(dir_ / "gone");
  ASSERT_EQ(::chdir((dir_ / "gone").c_str()), 0);
  fs::remove(dir_ / "gone");
  ::setenv("TMPDIR", "-t", 1);
  const fs::path p = merge_temp_path("wt");
  ASSERT_EQ(::fchdir(here), 0);
  ::close(here);
  const std::string prefix = "./-t/kelvo-merge-wt-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(p.string().substr(0, prefix.size()), prefix);
}

TEST_F(MergeImportFiles, CheckExtractedTree) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"files and directories",
       [](const fs::path& d) {
         write_file(d / "patch.diff", "p");
         write_file(d / "a/b/pr.md", "p");
         fs::create_directories(d / "empty");
       },
       ""},
      {"a link to a file", [](const fs::path& d) { fs::create_symlink("/etc/passwd", d / "l"); },
       "zip: bad entry l"},
      {"a dangling link deep down",
       [](const fs::path& d) {
         write_file(d / "a/b/patch.diff", "p");
         fs::create_symlink("gone", d / "a/b/l");
       },
       "zip: bad entry a/b/l"},
      {"a link to a directory, never walked into",
       [](const fs::path& d) { fs::create_directory_symlink("/", d / "root"); },
       "zip: bad entry root"},
      {"a pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "p").c_str(), 0600), 0); },
       "zip: bad entry p"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path d = dir_ / ("x" + std::to_string(i++));
    fs::create_directories(d);
    c.make(d);
    auto r = check_extracted_tree(d);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.want) << c.name;
  }
  auto missing = check_extracted_tree(dir_ / "missing");
  EXPECT_EQ(missing.ok() ? "" : missing.error().message, "zip: extract failed");
}

TEST_F(MergeImportFiles, ReadCappedFile) {
  write_file(dir_ / "at-cap", std::string(262144, 'x'));
  write_file(dir_ / "over-cap", std::string(262145, 'x'));
  fs::create_directories(dir_ / "a-dir");
  fs::create_symlink(dir_ / "at-cap", dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  // Neither may block the command or read without end.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  struct Case {
    std::string file, want;  // want: the error, or "" for the whole file
  };
  const std::vector<Case> cases = {
      {"at-cap", ""},
      // A link is never read, wherever it points.
      {"link", "lbl: is a link"},
      {"dangling", "lbl: is a link"},
      {"over-cap", "lbl: file over 256 KiB cap"},
      {"missing", "lbl: not found"},
      {"missing/deeper", "lbl: not found"},
      {"a-dir", "lbl: io error"},
      {"fifo", "lbl: io error"},
      {"zero", "lbl: is a link"},
      {"/dev/zero", "lbl: io error"},  // a device itself (an absolute path replaces dir_)
  };
  for (const auto& c : cases) {
    auto r = read_capped_file(dir_ / c.file, "lbl");
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.file;
      EXPECT_EQ(*r, std::string(262144, 'x'));
    } else {
      ASSERT_FALSE(r.ok()) << c.file;
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

TEST_F(MergeImportFiles, FindZipPrFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> want;  // relative to the directory
  };
  const std::vector<Case> cases = {
      {"top level wins",
       [](const fs::path& d) {
         write_file(d / "patch.diff", "p");
         write_file(d / "a/patch.diff", "p");
       },
       "patch.diff"},
      {"a/ before b/",
       [](const fs::path& d) {
         write_file(d / "b/patch.diff", "p");
         write_file(d / "a/patch.diff", "p");
         write_file(d / "c/pr.md", "p");
       },
       "a/patch.diff"},
      {"bytes, not letters",
       [](const fs::path& d) {
         write_file(d / "a/patch.diff", "p");
         write_file(d / "B/patch.diff", "p");
       },
       "B/patch.diff"},
      {"two levels down is not searched",
       [](const fs::path& d) { write_file(d / "a/b/patch.diff", "p"); }, std::nullopt},
      {"a link to a directory does not count",
       [](const fs::path& d) {
         write_file(d / "z/patch.diff", "p");
         fs::create_directory_symlink(d / "z", d / "a");
       },
       "z/patch.diff"},
      {"only a link",
       [](const fs::path& d) {
         write_file(d / "../elsewhere/patch.diff", "p");
         fs::create_directory_symlink(d / "../elsewhere", d / "a");
       },
       std::nullopt},
      {"a patch.diff that is a directory",
       [](const fs::path& d) {
         fs::create_directories(d / "patch.diff");
         fs::create_directories(d / "a/patch.diff");
         write_file(d / "b/patch.diff", "p");
       },
       "b/patch.diff"},
      {"empty", [](const fs::path&) {}, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path d = dir_ / ("case" + std::to_string(i++)) / "x";
    fs::create_directories(d);
    c.make(d);
    auto got = find_zip_pr_folder(d);
    if (c.want) {
      EXPECT_EQ(got, std::optional<fs::path>(d / *c.want)) << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
  }
  EXPECT_EQ(find_zip_pr_folder(dir_ / "missing"), std::nullopt);
}

TEST_F(MergeImportFiles, LoadPrFolder) {
  struct Want {
    std::string error;  // empty: success with the fields below
    std::string id;     // "new": a fresh version-4 id
    std::string base;
    std::optional<std::string> head;
    bool pr_file = false;
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> base_flag;
    Want want;
  };
  auto with_patch = [](std::function<void(const fs::path&)> more) {
    return [more](const fs::path& d) {
      write_file(d / "patch.diff", kPatch);
      more(d);
    };
  };
  auto none = [](const fs::path&) {};
  auto fails = [](std::string error) {
    return Want{std::move(error), "", "", std::nullopt, false};
  };
  const std::vector<Case> cases = {
      {"pr.md present",
       with_patch([](const fs::path& d) {
         write_file(d / "pr.md", pr_text(kA, "feat", "dev", "closed"));
       }),
       std::nullopt,
       {"", kA, "dev", "feat", true}},
      {"--base overrides pr.md",
       with_patch([](const fs::path& d) { write_file(d / "pr.md", pr_text(kA, "feat", "dev")); }),
       "rel",
       {"", kA, "rel", "feat", true}},
      {"no pr.md", with_patch(none), std::nullopt, {"", "new", "main", std::nullopt, false}},
      {"no pr.md, --base", with_patch(none), "  dev\n", {"", "new", "dev", std::nullopt, false}},
      {"pr.md a directory",
       with_patch([](const fs::path& d) { fs::create_directories(d / "pr.md"); }),
       std::nullopt,
       {"", "new", "main", std::nullopt, false}},
      // A link is refused, not taken for a missing pr.md, wherever it points.
      {"pr.md a link to a file", with_patch([](const fs::path& d) {
         write_file(d / "real.md", pr_text(kB, "h", "dev"));
         fs::create_symlink(d / "real.md", d / "pr.md");
       }),
       std::nullopt, fails("pr.md: is a link")},
      {"pr.md dangling link",
       with_patch([](const fs::path& d) { fs::create_symlink(d / "gone.md", d / "pr.md"); }),
       std::nullopt, fails("pr.md: is a link")},
      {"pr.md a pipe",
       with_patch([](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pr.md").c_str(), 0600), 0); }),
       std::nullopt,
       {"", "new", "main", std::nullopt, false}},
      {"pr.md not utf-8",
       with_patch([](const fs::path& d) { write_file(d / "pr.md", pr_text(kA, "fe\xff", "dev")); }),
       std::nullopt, fails("pr.md: not utf-8")},
      {"pr.md over the cap",
       with_patch([](const fs::path& d) { write_file(d / "pr.md", std::string(262145, 'x')); }),
       std::nullopt, fails("pr.md: file over 256 KiB cap")},
      {"pr.md without front matter",
       with_patch([](const fs::path& d) { write_file(d / "pr.md", "just text\n"); }), std::nullopt,
       fails("pr.md: missing --- frontmatter")},
      {"pr.md without an id", with_patch([](const fs::path& d) {
         write_file(d / "pr.md", "---\ntitle: t\nstate: open\nbase: main\nhead: h\ncreated: " +
                                     kTs1 + "\n---\n");
       }),
       std::nullopt, fails("pr.md: missing field `id`")},
      {"pr.md base is no ref", with_patch([](const fs::path& d) {
         write_file(d / "pr.md", pr_text(kA, "feat", "\"-x\""));
       }),
       std::nullopt, fails("base -x: bad ref")},
      {"--base is no ref", with_patch(none), "-x", fails("base -x: bad ref")},
      {"no patch.diff", none, std::nullopt, fails("patch.diff: not found")},
      {"empty patch", [](const fs::path& d) { write_file(d / "patch.diff", ""); }, std::nullopt,
       fails("patch.diff: empty patch")},
      {"blank patch", [](const fs::path& d) { write_file(d / "patch.diff", " \n\t\r\n\f\n"); },
       std::nullopt, fails("patch.diff: empty patch")},
      {"vertical tab is no blank",
       [](const fs::path& d) { write_file(d / "patch.diff", "\v"); },
       std::nullopt,
       {"", "new", "main", std::nullopt, false}},
      {"patch over the cap",
       [](const fs::path& d) { write_file(d / "patch.diff", std::string(262145, '+')); },
       std::nullopt, fails("patch.diff: file over 256 KiB cap")},
      {"patch.diff a directory",
       [](const fs::path& d) { fs::create_directories(d / "patch.diff"); }, std::nullopt,
       fails("patch.diff: io error")},
      {"patch.diff a pipe",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "patch.diff").c_str(), 0600), 0); },
       std::nullopt, fails("patch.diff: io error")},
      {"patch.diff a link",
       [](const fs::path& d) {
         write_file(d / "elsewhere.diff", kPatch);
         fs::create_symlink(d / "elsewhere.diff", d / "patch.diff");
       },
       std::nullopt, fails("patch.diff: is a link")},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path d = dir_ / ("folder" + std::to_string(i++));
    fs::create_directories(d);
    c.make(d);
    auto r = load_pr_folder(d, c.base_flag);
    if (!c.want.error.empty()) {
      EXPECT_EQ(error_of(r), c.want.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->patch, slurp(d / "patch.diff")) << c.name;
    if (c.want.id == "new") {
      EXPECT_TRUE(is_uuid4(r->id)) << c.name;
    } else {
      EXPECT_EQ(r->id, c.want.id) << c.name;
    }
    EXPECT_EQ(r->base, c.want.base) << c.name;
    EXPECT_EQ(r->head, c.want.head) << c.name;
    EXPECT_EQ(r->pr_file, c.want.pr_file ? std::optional<fs::path>(d / "pr.md") : std::nullopt)
        << c.name;
    EXPECT_FALSE(r->extract_dir.has_value());
    EXPECT_EQ(r->source, ImportSource::Folder);
  }
}

TEST_F(MergeImportFiles, FolderWithoutPrMdGetsAFreshIdEachTime) {
  write_file(dir_ / "f/patch.diff", kPatch);
  auto one = load_pr_folder(dir_ / "f", std::nullopt);
  auto two = load_pr_folder(dir_ / "f", std::nullopt);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->id, two->id);
}

TEST_F(MergeImportFiles, ScratchDirIsRemovedByItsLastOwner) {
  const fs::path d = dir_ / "scratch";
  write_file(d / "sub/file", "x");
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside/kept", "x");
  fs::create_directory_symlink(dir_ / "outside", d / "link");
  {
    ScratchDir owner(d);
    ScratchDir moved(std::move(owner));
    owner.remove();  // moved from: does nothing
    EXPECT_TRUE(fs::exists(d / "sub/file"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(d)));
  EXPECT_EQ(slurp(dir_ / "outside/kept"), "x");  // a link inside is removed, never followed
}

// --- zip files ------------------------------------------------------------------------------

class MergeImportZip : public MergeImportFiles {
 protected:
  void SetUp() override {
    MergeImportFiles::SetUp();
    REQUIRE_PROGRAM("zip", "-v");
    REQUIRE_PROGRAM("unzip", "-v");
    src_ = dir_ / "src";
    fs::create_directories(src_);
    fs::create_directories(root_);
  }
  // Zips `names` (relative to src_) into dir_/name with links stored as links. Then every
  // occurrence of each `renames` key in the archive's bytes becomes its value (same length):
  // names that zip itself would never store.
  fs::path make_zip(const std::string& name, const std::vector<std::string>& names,
                    const std::vector<std::pair<std::string, std::string>>& renames = {}) {
    const fs::path out = dir_ / name;
    RunSpec spec;
    spec.argv = {"zip", "-q", "-r", "-y", out.string()};
    for (const auto& n : names) spec.argv.push_back(n);
    spec.cwd = src_.string();
    spec.err = OutputSpec::capture();
    auto r = run_process(spec);
    EXPECT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : "zip did not start");
    std::string bytes = slurp(out);
    for (const auto& [from, to] : renames) {
      EXPECT_EQ(from.size(), to.size());
      size_t at = 0;
      int seen = 0;
      while ((at = bytes.find(from, at)) != std::string::npos) {
        bytes.replace(at, from.size(), to);
        ++seen;
      }
      EXPECT_EQ(seen, 2) << from;  // the local header and the central directory
    }
    write_file(out, bytes);
    return out;
  }
  Result<PrImport, CliError> import(const fs::path& zip) {
    return import_pr(zip.string(), std::nullopt, root_, dir_);
  }
  // Every central-directory entry of the zip marked as made on another system.
  static void set_made_on(const fs::path& zip, unsigned char host) {
    std::string bytes = slurp(zip);
    const std::string sig("PK\x01\x02", 4);
    for (size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) {
      bytes[at + 5] = static_cast<char>(host);
    }
    write_file(zip, bytes);
  }
  fs::path src_;
};

TEST_F(MergeImportZip, FolderAtTheTopOrOneLevelDown) {
  write_file(src_ / "top/patch.diff", kPatch);
  write_file(src_ / "top/pr.md", pr_text(kA, "feat", "dev"));
  write_file(src_ / "one/b/patch.diff", "b patch\n");
  write_file(src_ / "one/a/patch.diff", "a patch\n");
  write_file(src_ / "one/a/pr.md", pr_text(kB, "h", "rel"));
  write_file(src_ / "deep/x/y/patch.diff", kPatch);
  // zip stores names as given from the working directory: descend into each.
  auto zip_in = [&](const std::string& sub, const std::string& name) {
    const fs::path keep = src_;
    src_ = keep / sub;
    fs::path z = make_zip(name, {"."});
    src_ = keep;
    return z;
  };
  const fs::path top = zip_in("top", "top.zip");
  const fs::path one = zip_in("one", "one.zip");
  const fs::path deep = zip_in("deep", "deep.zip");

  {
    auto r = import(top);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->extract_dir.has_value());
    const fs::path x = r->extract_dir->path();
    EXPECT_EQ(x.parent_path(), tmp_);
    EXPECT_EQ(x.filename().string().substr(0, 16), "kelvo-merge-zip-");
    EXPECT_EQ(r->patch, kPatch);
    EXPECT_EQ(r->id, kA);
    EXPECT_EQ(r->base, "dev");
    EXPECT_EQ(r->head, std::optional<std::string>("feat"));
    EXPECT_EQ(r->pr_file, std::optional<fs::path>(x / "pr.md"));
    EXPECT_EQ(r->source, ImportSource::Zip);
    EXPECT_EQ(slurp(x / "pr.md"), pr_text(kA, "feat", "dev"));
  }
  EXPECT_TRUE(tmp_left().empty());  // the result owned the extraction
  {
    auto r = import_pr(one.string(), "over", root_, dir_);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->patch, "a patch\n");
    EXPECT_EQ(r->id, kB);
    EXPECT_EQ(r->base, "over");
    EXPECT_EQ(r->pr_file, std::optional<fs::path>(r->extract_dir->path() / "a/pr.md"));
    r->extract_dir->remove();
    EXPECT_TRUE(tmp_left().empty());
  }
  EXPECT_EQ(error_of(import(deep)), "patch.diff: not found");
  EXPECT_TRUE(tmp_left().empty());
}

TEST_F(MergeImportZip, EntriesAreJudgedBeforeAnythingIsExtracted) {
  write_file(src_ / "patch.diff", kPatch);
  write_file(src_ / "XXx", "x");
  write_file(src_ / "XXXx", "x");
  write_file(src_ / "XXa/patch.diff", kPatch);
  write_file(src_ / "Xabs", "x");
  write_file(src_ / "CCx", "x");
  write_file(src_ / "aXb", "x");
  write_file(src_ / "\xc3\xa9Xx", "x");
  struct Case {
    std::string from, to, want;
  };
  const std::vector<Case> cases = {
      {"XXXx", "../x", "zip: bad entry ../x"},
      {"Xabs", "/abs", "zip: bad entry /abs"},
      {"CCx", "C:x", "zip: bad entry C:x"},
      {"aXb", "a\\b", "zip: bad entry a\\b"},
      {"\xc3\xa9Xx", "\xc3\xa9:x", "zip: bad entry \xc3\xa9:x"},  // the second character
      {"XXx", "a..", "zip: bad entry a.."},
      {"XXa/patch.diff", "./a/patch.diff", "<ok>"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path z = make_zip("z" + std::to_string(i++) + ".zip", {c.from}, {{c.from, c.to}});
    auto r = import(z);
    if (c.want == "<ok>") {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // "./a/patch.diff" is taken as a/patch.diff: the folder a/ one level down.
      EXPECT_EQ(r->pr_file, std::nullopt);
      EXPECT_EQ(r->patch, kPatch);
      EXPECT_TRUE(fs::is_regular_file(r->extract_dir->path() / "a/patch.diff"));
      continue;
    }
    EXPECT_EQ(error_of(r), c.want);
    EXPECT_TRUE(tmp_left().empty()) << c.to;  // refused before an extraction directory exists
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists("/abs"));
}

TEST_F(MergeImportZip, ALinkInTheArchiveIsRefusedBeforeExtraction) {
  const fs::path secret = dir_ / "secret";
  write_file(secret, "private key\n");
  write_file(src_ / "a/pr.md", pr_text(kA, "feat", "dev"));
  fs::create_symlink(secret, src_ / "a/patch.diff");
  const fs::path z = make_zip("link.zip", {"a"});
  EXPECT_EQ(error_of(import(z)), "zip: bad entry a/patch.diff");
  EXPECT_TRUE(tmp_left().empty());

  // unzip restores links made on these systems; VMS ones do not even look like links in the
  // listing.
  struct Host {
    unsigned char code;
    const char* name;
  };
  for (Host host :
       {Host{2, "vms"}, Host{3, "unix"}, Host{5, "atari"}, Host{16, "beos"}, Host{30, "atheos"}}) {
    const fs::path zh = make_zip(std::string("link-") + host.name + ".zip", {"a/patch.diff"});
    set_made_on(zh, host.code);
    EXPECT_EQ(error_of(import(zh)), "zip: bad entry a/patch.diff") << host.name;
    EXPECT_TRUE(tmp_left().empty()) << host.name;
  }

  // A link to a directory, with a file meant to be written through it.
  fs::remove_all(src_ / "a");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", src_ / "d");
  write_file(src_ / "patch.diff", kPatch);
  const fs::path z2 = make_zip("dirlink.zip", {"d", "patch.diff"});
  EXPECT_EQ(error_of(import(z2)), "zip: bad entry d");
  EXPECT_TRUE(tmp_left().empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));

  // Plain files made on MS-DOS or Windows pass.
  const fs::path dos = make_zip("dos.zip", {"patch.diff"});
  set_made_on(dos, 0);
  auto r = import(dos);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->patch, kPatch);
}

TEST_F(MergeImportZip, AnArchiveThatExpandsFarBeyondAFolderIsRefused) {
  write_file(src_ / "patch.diff", kPatch);
  // Zeros compress about a thousandfold: a zip well under a megabyte.
  {
    RunSpec spec;
    spec.argv = {"sh", "-c", "head -c 67108865 /dev/zero > big"};
    spec.cwd = src_.string();
    ASSERT_TRUE(run_process(spec).ok());
  }
  const fs::path bomb = make_zip("bomb.zip", {"patch.diff", "big"});
  EXPECT_LT(fs::file_size(bomb), 1u << 20);
  EXPECT_EQ(error_of(import(bomb)), "zip: over 64 MiB uncompressed");
  EXPECT_TRUE(tmp_left().empty());

  // At the bound it is taken.
  fs::resize_file(src_ / "big", 67108864 - kPatch.size());
  const fs::path at = make_zip("at.zip", {"patch.diff", "big"});
  auto r = import(at);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->patch, kPatch);
}

TEST_F(MergeImportZip, ManySmallEntriesAreRefused) {
  write_file(src_ / "patch.diff", kPatch);
  {
    RunSpec spec;
    spec.argv = {"sh", "-c", "mkdir m && cd m && seq 1 10000 | xargs touch"};
    spec.cwd = src_.string();
    ASSERT_TRUE(run_process(spec).ok());
  }
  // 10,000 files and their directory, besides patch.diff.
  const fs::path many = make_zip("many.zip", {"patch.diff", "m"});
  EXPECT_EQ(error_of(import(many)), "zip: over 10000 entries");
  EXPECT_TRUE(tmp_left().empty());
}

TEST_F(MergeImportZip, NotAZipAndAFailedExtraction) {
  write_file(dir_ / "plain.zip", "not a zip at all\n");
  EXPECT_EQ(error_of(import(dir_ / "plain.zip")), "zip: not a zip");
  write_file(dir_ / "empty.zip", "");
  EXPECT_EQ(error_of(import(dir_ / "empty.zip")), "zip: not a zip");

  // A stored entry whose bytes no longer match their checksum lists fine but fails to extract.
  write_file(src_ / "patch.diff", "AAAA-payload-AAAA\n");
  {
    RunSpec spec;
    spec.argv = {
        "zip", "-q", "-0", "-j", (dir_ / "stored.zip").string(), (src_ / "patch.diff").string()};
    ASSERT_TRUE(run_process(spec).ok());
  }
  std::string bytes = slurp(dir_ / "stored.zip");
  const size_t at = bytes.find("AAAA-payload-AAAA");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'B';
  write_file(dir_ / "stored.zip", bytes);
  EXPECT_EQ(error_of(import(dir_ / "stored.zip")), "zip: extract failed");
  EXPECT_TRUE(tmp_left().empty());
}

TEST_F(MergeImportZip, APlantedNameIsPassedOver) {
  write_file(src_ / "patch.diff", kPatch);
  const fs::path z = make_zip("ok.zip", {"patch.diff"});
  // The next extraction name, held by a link to a directory elsewhere.
  const fs::path probe = merge_temp_path("zip");
  const std::string text = probe.string();
  const uint64_t n = std::stoull(text.substr(text.rfind('-') + 1));
  const fs::path planted =
      tmp_ / ("kelvo-merge-zip-" + std::to_string(::getpid()) + "-" + std::to_string(n + 1));
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", planted);
  auto r = import(z);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(r->extract_dir->path(), planted);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  r->extract_dir->remove();
  EXPECT_TRUE(fs::is_symlink(planted));
}

// --- branches and what the argument names ---------------------------------------------------

class MergeImportBranch : public MergeImportFiles {
 protected:
  void SetUp() override {
    MergeImportFiles::SetUp();
    REQUIRE_PROGRAM("git", "--version");
    repo_ = dir_;  // the data root's parent
    fs::create_directories(root_);
    git({"init", "-q", "-b", "main"});
    write_file(repo_ / "f.txt", "one\n");
    git({"add", "f.txt"});
    commit("c1");
  }
  void git(const std::vector<std::string>& args) {
    auto r = run_git(repo_, args);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->success()) << r->err;
  }
  void commit(const std::string& msg) {
    git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", msg});
  }
  // A branch from main that changes f.txt and adds the given files.
  void branch(const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& files = {}) {
    git({"checkout", "-q", "-b", name, "main"});
    write_file(repo_ / "f.txt", "two " + name + "\n");
    git({"add", "f.txt"});
    for (const auto& [path, bytes] : files) {
      write_file(repo_ / path, bytes);
      git({"add", "-f", path});
    }
    commit("on " + name);
    git({"checkout", "-q", "main"});
  }
  Result<PrImport, CliError> import(const std::string& arg,
                                    const std::optional<std::string>& base = std::nullopt) {
    return import_pr(arg, base, root_, repo_);
  }
  fs::path repo_;
};

TEST_F(MergeImportBranch, TheBranchPatchAndItsPullRequest) {
  branch("plain");
  git({"branch", "dev", "main"});
  write_file(root_ / "prs/p1/pr.md", pr_text(kC, "local", "dev"));
  write_file(root_ / "prs/p2/pr.md", pr_text(kB, "local", "main", "closed"));
  branch("local");

  {
    auto r = import("plain");
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto fp = run_git(repo_, {"format-patch", "main..plain", "--stdout"});
    EXPECT_EQ(r->patch, fp->out);
    EXPECT_TRUE(is_uuid4(r->id));
    EXPECT_EQ(r->base, "main");
    EXPECT_EQ(r->head, std::optional<std::string>("plain"));
    EXPECT_EQ(r->pr_file, std::nullopt);
    EXPECT_FALSE(r->extract_dir.has_value());
    EXPECT_EQ(r->source, ImportSource::Branch);
    EXPECT_NE(import("plain")->id, r->id);  // a fresh id every time
  }
  {
    // The store's open pull request with this head gives id and base.
    auto r = import("local");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->id, kC);
    EXPECT_EQ(r->base, "dev");
    auto over = import("local", "main");
    ASSERT_TRUE(over.ok());
    EXPECT_EQ(over->base, "main");
    EXPECT_EQ(over->id, kC);
  }
}

TEST_F(MergeImportBranch, TreeLookupTakesTheSmallestCreatedThenId) {
  git({"branch", "a-base", "main"});
  git({"branch", "b-base", "main"});
  git({"branch", "c-base", "main"});
  branch("feat", {
                     {".brelt/prs/" + kA + "/pr.md", pr_text(kA, "feat", "a-base", "open", kTs2)},
                     {".brelt/prs/" + kC + "/pr.md", pr_text(kC, "feat", "c-base", "open", kTs1)},
                     {".brelt/prs/" + kB + "/pr.md", pr_text(kB, "feat", "b-base", "open", kTs1)},
                     {".brelt/prs/" + nth_id(1) + "/pr.md",
                      pr_text(nth_id(1), "feat", "main", "closed", kTs1)},
                     {".brelt/prs/" + nth_id(2) + "/pr.md",
                      pr_text(nth_id(2), "other", "main", "open", kTs1)},
                     {".brelt/prs/not-an-id/pr.md", "garbage"},
                 });
  auto r = import("feat");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->id, kB);
  EXPECT_EQ(r->base, "b-base");
}

TEST_F(MergeImportBranch, ATreePrMdThatDoesNotParseSpoilsTheLookup) {
  git({"branch", "dev", "main"});
  // kA would win the lookup (base dev), but kB's file cannot be read as a pull request: no
  // pull request at all, so the base is "main" and the id comes from the patch.
  branch("feat", {
                     {".brelt/prs/" + kA + "/pr.md", pr_text(kA, "feat", "dev")},
                     {".brelt/prs/" + kB + "/pr.md", "no front matter\n"},
                 });
  auto r = import("feat");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->id, kA);  // its section adds "head: feat"
  EXPECT_EQ(r->base, "main");

  branch("feat2", {{".brelt/prs/" + kC + "/pr.md", "---\nid: x\n---\n"}});
  auto r2 = import("feat2");
  ASSERT_TRUE(r2.ok()) << r2.error().message;
  EXPECT_EQ(r2->id, kC);  // the only id the patch names
}

TEST_F(MergeImportBranch, Failures) {
  branch("feat");
  git({"branch", "same", "main"});
  struct Case {
    std::string arg;
    std::optional<std::string> base;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a b", std::nullopt, "branch a b: bad ref"},
      {"-x", std::nullopt, "branch -x: bad ref"},
      {"nope", std::nullopt, "branch nope: not found"},
      {"feat", std::string("-x"), "base -x: bad ref"},
      {"same", std::nullopt, "empty patch: nothing in main..same"},
      {"main", std::string("feat"), "empty patch: nothing in feat..main"},
      {"feat", std::string("nosuch"),
       "git format-patch: fatal: ambiguous argument 'nosuch..feat': unknown revision or path not "
       "in the working tree."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(import(c.arg, c.base)), c.want) << c.arg;
}

TEST_F(MergeImportBranch, WhatTheArgumentNames) {
  branch("docs");
  write_file(repo_ / "docs/patch.diff", "folder patch\n");
  // A folder beside a branch of the same name wins.
  auto r = import("docs");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->source, ImportSource::Folder);
  EXPECT_EQ(r->patch, "folder patch\n");

  // Relative arguments are taken from the repository, not the working directory.
  write_file(dir_ / "elsewhere/patch.diff", "elsewhere\n");
  auto rel = import_pr("docs", std::nullopt, root_, dir_ / "elsewhere/..");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->patch, "folder patch\n");
  auto abs = import((dir_ / "elsewhere").string());
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs->patch, "elsewhere\n");

  // The empty argument names the repository itself, which holds no patch.diff.
  EXPECT_EQ(error_of(import("")), "patch.diff: not found");
  // A regular file is taken as a zip; something else as a branch name.
  write_file(repo_ / "notes", "x");
  const std::string zipped = error_of(import("notes"));
  EXPECT_TRUE(zipped == "zip: not a zip" || zipped == "unzip: not found") << zipped;
  EXPECT_EQ(error_of(import("gone/../x")), "branch gone/../x: not found");
}

TEST_F(MergeImportBranch, FindOpenPrByHead) {
  write_file(root_ / "prs/closed/pr.md", pr_text(kA, "feat", "main", "closed"));
  write_file(root_ / "prs/other/pr.md", pr_text(kB, "feature", "main"));
  write_file(root_ / "prs/broken/pr.md", "no front matter\n");
  fs::create_directories(root_ / "prs/empty");
  EXPECT_EQ(find_open_pr_by_head(root_, "feat"), std::nullopt);
  write_file(dir_ / "outside/pr.md", pr_text(kC, "feat", "main"));
  fs::create_directory_symlink(dir_ / "outside", root_ / "prs/link");
  EXPECT_EQ(find_open_pr_by_head(root_, "feat"), std::nullopt);  // links are passed over
  write_file(root_ / "prs/open/pr.md", pr_text(kC, "feat", "dev"));
  auto found = find_open_pr_by_head(root_, "feat");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, kC);
  EXPECT_EQ(found->base, "dev");
  EXPECT_EQ(find_open_pr_by_head(root_, "fea"), std::nullopt);
  EXPECT_EQ(find_open_pr_by_head(dir_ / "no-root", "feat"), std::nullopt);
}

}  // namespace
}  // namespace kelvo
