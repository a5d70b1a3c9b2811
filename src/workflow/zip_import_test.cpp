#include "workflow/zip_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/process.h"
#include "testing/merge_import_fixture.h"
#include "workflow/merge_import.h"

namespace kelvo {
namespace {

using test_support::error_of;
using test_support::kA;
using test_support::kB;
using test_support::kPatch;
using test_support::pr_text;
using test_support::StoreFixture;
using test_support::TmpdirFixture;

// --- what an extraction made ----------------------------------------------------------------

class ZipImport : public StoreFixture {};

TEST_F(ZipImport, CheckExtractedTree) {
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

TEST_F(ZipImport, FindZipPrFolder) {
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

// --- zip files ------------------------------------------------------------------------------

class MergeImportZip : public TmpdirFixture {
 protected:
  void SetUp() override {
    TmpdirFixture::SetUp();
    REQUIRE_PROGRAM("zip");
    REQUIRE_PROGRAM("unzip");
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
  // Runs `sh -c script` in src_; whether the shell could be started.
  bool shell_in_src(const std::string& script) const {
    RunSpec spec;
    spec.argv = {"sh", "-c", script};
    spec.cwd = src_.string();
    return run_process(spec).ok();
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
    const fs::path x = *r->extract_dir;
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
    EXPECT_EQ(r->pr_file, std::optional<fs::path>(*r->extract_dir / "a/pr.md"));
    r->scratch.remove();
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
      EXPECT_TRUE(fs::is_regular_file(*r->extract_dir / "a/patch.diff"));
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
  ASSERT_TRUE(shell_in_src("head -c 67108865 /dev/zero > big"));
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
  ASSERT_TRUE(shell_in_src("mkdir m && cd m && seq 1 10000 | xargs touch"));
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
  const uint64_t n = temp_numbers_taken(TempKind::MergeGate);
  const fs::path planted =
      tmp_ / ("kelvo-merge-zip-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", planted);
  auto r = import(z);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(*r->extract_dir, planted);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  r->scratch.remove();
  EXPECT_TRUE(fs::is_symlink(planted));
}

}  // namespace
}  // namespace kelvo
