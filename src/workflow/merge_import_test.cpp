#include "workflow/merge_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "core/records.h"
#include "testing/merge_import_fixture.h"
#include "workflow/git.h"
#include "workflow/pr_store.h"

namespace kelvo {
namespace {

using test_support::error_of;
using test_support::kA;
using test_support::kB;
using test_support::kC;
using test_support::kPatch;
using test_support::kTs1;
using test_support::kTs2;
using test_support::pr_text;
using test_support::TmpdirFixture;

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

class MergeImportFiles : public TmpdirFixture {};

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

// --- branches and what the argument names ---------------------------------------------------

class MergeImportBranch : public MergeImportFiles {
 protected:
  void SetUp() override {
    MergeImportFiles::SetUp();
    REQUIRE_PROGRAM("git");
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
  // The id of the open pull request found for a head, none, or the error's message.
  auto head_of = [&](const fs::path& root, const std::string& head) -> std::string {
    auto found = find_open_pr_by_head(root, head);
    if (!found) return "error: " + found.error().message();
    return *found ? (*found)->id + " " + (*found)->base : "none";
  };
  write_file(root_ / "prs/closed/pr.md", pr_text(kA, "feat", "main", "closed"));
  write_file(root_ / "prs/other/pr.md", pr_text(kB, "feature", "main"));
  write_file(root_ / "prs/broken/pr.md", "no front matter\n");
  fs::create_directories(root_ / "prs/empty");
  EXPECT_EQ(head_of(root_, "feat"), "none");
  write_file(dir_ / "outside/pr.md", pr_text(kC, "feat", "main"));
  fs::create_directory_symlink(dir_ / "outside", root_ / "prs/link");
  EXPECT_EQ(head_of(root_, "feat"), "none");  // links are passed over
  write_file(root_ / "prs/open/pr.md", pr_text(kC, "feat", "dev"));
  EXPECT_EQ(head_of(root_, "feat"), kC + " dev");
  EXPECT_EQ(head_of(root_, "fea"), "none");
  EXPECT_EQ(head_of(dir_ / "no-root", "feat"), "none");
}

}  // namespace
}  // namespace kelvo
