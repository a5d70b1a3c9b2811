// Versions whose names nest (v1 and v1/x): the output directory of v1 holds that of v1/x, which
// is none of v1's artifacts. A build of one never removes, replaces or claims another's, also
// when it fails or is killed, and only a version's own successful build makes it "built".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "io_fault_env.h"
#include "release_fixture.h"

namespace kelvo::e2e {
namespace {

// The artifact `a` holds the version and $EXTRA; the build of the version $FAIL fails; that of
// $MKDIR_FOR also makes the directory $MKDIR holding the file f.
const char* const kScript =
    "#!/bin/sh\n[ \"$VERSION\" = \"$FAIL\" ] && exit 1\necho \"$VERSION$EXTRA\" > \"$OUT/a\"\n"
    "if [ \"$VERSION\" = \"$MKDIR_FOR\" ]; then mkdir \"$OUT/$MKDIR\" && echo own > "
    "\"$OUT/$MKDIR/f\"; fi\n";

// The checksum section of an artifact `a` holding the version and a line feed.
std::string section_of_a(const std::string& version) {
  static const std::vector<std::pair<std::string, std::string>> hashes = {
      {"v1", "2d27fbdf4e8ca207afbfa388ca9172fbcc6c70e534af2476b3b704f87debadcf"},
      {"v1/x", "298a9253053aa3c0608ceec8ffaf46ec8d1be3506f15d25af45eada170161901"},
      {"v2/y", "946d820cb928beff47d97e3d9032a7ef4767642092cce3c26885d74cfa8fbf7c"},
      {"v3/y", "4e99ca7c0b879e25f0eb945841fb25e76f6b5250cffb1a6819a777b68b8b1f87"},
      {"v3/a/b", "58e0f2994fbc0ea0a2e7f3ba8751dbf5ead053d25931636f09ed1b3bf2603ffe"},
  };
  for (const auto& [v, hash] : hashes) {
    if (v == version) return "\n## sha256\n" + hash + "  a\n";
  }
  ADD_FAILURE() << "no hash for " << version;
  return "";
}

// Every entry under releases/out, each file with its content, sorted.
std::string out_tree(const Project& p) {
  return sh_in(p.path() / ".brelt/releases/out",
               "find . | sort | while read -r f; do "
               "if [ -f \"$f\" ]; then echo \"$f $(cat \"$f\")\"; else echo \"$f\"; fi; done");
}

std::string created(const Project& p, const std::string& version) {
  return line_value(p.read(".brelt/releases/" + version + ".md"), "created");
}

RunResult create(const Project& p, const std::string& version,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  return p.kelvo({"release", "create", version, "--notes", "-", "--jq", ".status"}, "", env);
}

// What `release view <version> --json` prints of a release created with empty notes.
void expect_view(const Project& p, const std::string& version, const std::string& body,
                 const std::string& status, const std::string& what) {
  expect_run(p.kelvo({"release", "view", version, "--json"}), 0,
             release_json(version, std::nullopt, created(p, version), body, status), "",
             what + " view " + version);
}

const std::string kFailed = "error: release v1: build failed; release v1 was created\n";

TEST(ReleaseNested, ABuildKeepsTheArtifactsOfTheVersionsBelowIt) {
  Project p;
  p.script("build", kScript);
  expect_run(create(p, "v1/x"), 0, "\"built\"\n", "", "v1/x");
  expect_run(create(p, "v1"), 0, "\"built\"\n", "", "v1");
  expect_view(p, "v1/x", section_of_a("v1/x"), "built", "after v1");
  expect_view(p, "v1", section_of_a("v1"), "built", "after v1");
  EXPECT_EQ(out_tree(p), ".\n./v1\n./v1/a v1\n./v1/x\n./v1/x/a v1/x\n");

  // A rebuild replaces the version's own artifacts only; a failed one takes them away, and
  // v1/x's stay byte for byte.
  expect_run(create(p, "v1", {{"EXTRA", " again"}}), 0, "\"built\"\n", "", "rebuild");
  EXPECT_EQ(out_tree(p), ".\n./v1\n./v1/a v1 again\n./v1/x\n./v1/x/a v1/x\n");
  expect_view(p, "v1/x", section_of_a("v1/x"), "built", "after the rebuild");
  expect_run(p.kelvo({"release", "create", "v1", "--notes", "-"}, "", {{"FAIL", "v1"}}), 1, "",
             kFailed, "failed rebuild");
  EXPECT_EQ(out_tree(p), ".\n./v1\n./v1/x\n./v1/x/a v1/x\n");
  expect_view(p, "v1/x", section_of_a("v1/x"), "built", "after the failed rebuild");
  expect_view(p, "v1", "", "none", "after the failed rebuild");
  expect_run(p.kelvo({"release", "list"}), 0, "v1  " + created(p, "v1") + "  none\n", "", "list");
  p.expect_no_scratch("rebuilds");
}

// A version whose own build failed is not built by the directory of a version below it, at
// any depth.
TEST(ReleaseNested, TheDirectoryOfAVersionBelowIsNoArtifact) {
  Project p;
  p.script("build", kScript);
  struct Case {
    std::string version, below;
  };
  std::string list;
  for (const Case& c : std::vector<Case>{{"v2", "v2/y"}, {"v3", "v3/a/b"}}) {
    expect_run(
        p.kelvo({"release", "create", c.version, "--notes", "-"}, "", {{"FAIL", c.version}}), 1, "",
        "error: release " + c.version + ": build failed; release " + c.version + " was created\n",
        c.version);
    expect_run(create(p, c.below), 0, "\"built\"\n", "", c.below);
    expect_view(p, c.version, "", "none", c.below);
    expect_view(p, c.below, section_of_a(c.below), "built", c.below);
    list += c.version + "  " + created(p, c.version) + "  none\n";
    expect_run(p.kelvo({"release", "list"}), 0, list, "", c.below);
  }
  EXPECT_EQ(out_tree(p),
            ".\n./v2\n./v2/y\n./v2/y/a v2/y\n./v3\n./v3/a\n./v3/a/b\n./v3/a/b/a v3/a/b\n");
}

// Where a version's artifact and the directory of a version below would share a name, neither
// build takes the other's: the one that comes second fails, and changes nothing of the first.
TEST(ReleaseNested, ABuildNeverTakesTheNameOfAnotherVersion) {
  Project p;
  p.script("build", kScript);
  // v3's build makes y, where v3/y keeps its artifacts.
  expect_run(create(p, "v3/y"), 0, "\"built\"\n", "", "v3/y");
  expect_run(p.kelvo({"release", "create", "v3", "--notes", "-"}, "",
                     {{"MKDIR_FOR", "v3"}, {"MKDIR", "y"}}),
             1, "", "error: release v3: build failed; release v3 was created\n", "v3 making y");
  EXPECT_EQ(out_tree(p), ".\n./v3\n./v3/y\n./v3/y/a v3/y\n");
  expect_view(p, "v3/y", section_of_a("v3/y"), "built", "v3 making y");
  expect_view(p, "v3", "", "none", "v3 making y");

  // v1's build made x before v1/x had a record: a record of v1/x, or of a version below it,
  // would claim v1's artifact, so none is written.
  const std::vector<std::pair<std::string, std::string>> mkdir_x = {{"MKDIR_FOR", "v1"},
                                                                    {"MKDIR", "x"}};
  expect_run(create(p, "v1", mkdir_x), 0, "\"built\"\n", "", "v1 making x");
  const std::string tree = out_tree(p);
  EXPECT_EQ(tree, ".\n./v1\n./v1/a v1\n./v1/x\n./v1/x/f own\n./v3\n./v3/y\n./v3/y/a v3/y\n");
  for (const std::string v : {"v1/x", "v1/x/z"}) {
    expect_run(p.kelvo({"release", "create", v, "--notes", "-"}), 1, "",
               "error: release " + v + ": build failed\n", v);
    EXPECT_FALSE(p.dir().exists(".brelt/releases/" + v + ".md")) << v;
    EXPECT_EQ(out_tree(p), tree) << v;
    expect_view(p, "v1", section_of_a("v1"), "built", v);
  }
  p.expect_no_scratch("names taken");
}

// A create killed while the output it replaces is set aside leaves it in a keep that names the
// version; the next create carries the directories of the versions below back to their place
// before the rest goes.
TEST(ReleaseNested, TheNextCreateCarriesBackWhatAKilledCreateKept) {
  Project p;
  p.script("build", kScript);
  const fs::path out = p.path() / ".brelt/releases/out";
  std::string dead = sh_in(p.path(), "sh -c 'echo $$'");
  dead.pop_back();
  const fs::path keep = out / (".kelvo-keep-" + dead);
  struct Case {
    std::string what;
    std::string version_file;  // what the keep's file "version" holds
    bool published;            // the new output had taken the place
    std::string want;          // releases/out afterwards
  };
  for (const Case& c : std::vector<Case>{
           {"set aside", "v1\n", false, ".\n./v1\n./v1/x\n./v1/x/a v1/x\n./v9\n./v9/a v9\n"},
           {"published", "v1\n", true,
            ".\n./v1\n./v1/a new\n./v1/x\n./v1/x/a v1/x\n./v9\n./v9/a v9\n"},
           {"version cut short", "v1", false,
            ".\n./v1\n./v1/a v1\n./v1/x\n./v1/x/a v1/x\n./v9\n./v9/a v9\n"}}) {
    fs::remove_all(out);
    expect_run(create(p, "v1/x"), 0, "\"built\"\n", "", c.what);
    expect_run(create(p, "v1"), 0, "\"built\"\n", "", c.what);
    // As a kill leaves it: the version named first, then the output moved into the keep; one
    // whose name was cut short has nothing in it.
    fs::create_directories(keep);
    p.write(".brelt/releases/out/.kelvo-keep-" + dead + "/version", c.version_file);
    if (c.version_file.back() == '\n') fs::rename(out / "v1", keep / "output");
    if (c.published) p.write(".brelt/releases/out/v1/a", "new\n");
    expect_run(create(p, "v9"), 0, "\"built\"\n", "", c.what);
    EXPECT_EQ(out_tree(p), c.want) << c.what;
    expect_view(p, "v1/x", section_of_a("v1/x"), "built", c.what);
  }
}

// Kills at moments picked at random over rebuilds of v1, each followed by the next create:
// v1/x's artifacts stay as they were, and what lists as built carries its checksums.
TEST(ReleaseNested, KillsDuringRebuildsNeverTouchAVersionBelow) {
  Project p;
  p.script("build", std::string(kScript) +
                        "i=0\nwhile [ $i -lt 30 ]; do echo $i > \"$OUT/f$i\"; i=$((i+1)); done\n");
  p.write("notes.md", "");
  expect_run(p.kelvo({"release", "create", "v1/x", "--notes", "notes.md", "--jq", ".status"}), 0,
             "\"built\"\n", "", "v1/x");
  const std::string body = p.kelvo({"release", "view", "v1/x"}).out;
  const std::string x_tree = sh_in(p.path() / ".brelt/releases/out/v1/x", "ls; cat a f29");
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // A whole create takes some 100 to 200 ms here.
  std::uniform_int_distribution<int> delay_us(0, 250000);
  for (int round = 0; round < 12; ++round) {
    const std::string what = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    RunSpec spec = kelvo_spec(p.path(), {"release", "create", "v1", "--notes", "notes.md"});
    spec.env = {{"TMPDIR", p.tmp().string()}};
    ASSERT_TRUE(kill_after(spec, std::chrono::microseconds(delay_us(rng)))) << what;
    expect_run(p.kelvo({"release", "create", "v9", "--notes", "notes.md", "--jq", ".status"}), 0,
               "\"built\"\n", "", what);
    EXPECT_EQ(sh_in(p.path() / ".brelt/releases/out/v1/x", "ls; cat a f29"), x_tree) << what;
    expect_run(p.kelvo({"release", "view", "v1/x", "--json", "--jq", ".status,.body"}), 0,
               "\"built\"\n" + js(body) + "\n", "", what);
    p.expect_built_means_hashed("", what);
  }
}

// A rebuild of v1 whose look into v1's place, or into the directory set aside in a keep, fails,
// at each time one is read: what it holds is not known, so nothing of it is removed, and v1/x's
// artifacts are back at their place, built, by the next create at the latest.
TEST(ReleaseNested, AKeepThatCannotBeReadLosesNothingOfAVersionBelow) {
  SKIP_WITHOUT_IO_FAULT();
  Project p;
  p.script("build", kScript);
  expect_run(create(p, "v1/x"), 0, "\"built\"\n", "", "v1/x");
  for (const char* place : {"open $BASE/.brelt/releases/out/v#",
                            "open $BASE/.brelt/releases/out/.kelvo-keep-#/output"}) {
    for (long time = 1; time <= 4; ++time) {
      for (const char* errno_name : {"EMFILE", "EIO"}) {
        const std::string what =
            std::string(place) + ", time " + std::to_string(time) + ", failing with " + errno_name;
        expect_run(create(p, "v1"), 0, "\"built\"\n", "", what);
        const IoFault fault{place, time, errno_name};
        const std::string before = created(p, "v1");
        const RunResult r = create(p, "v1", io_fault_env(p.path(), fault));
        // Either it went through, or it says why, and that the record landed when it did.
        if (r.code != 0) {
          const bool landed = created(p, "v1") != before;
          expect_run(r, 1, "",
                     std::string("error: out: io error") +
                         (landed ? "; release v1 was created" : "") + "\n",
                     what);
        }
        expect_run(create(p, "v9"), 0, "\"built\"\n", "", what);
        EXPECT_NE(out_tree(p).find("./v1/x\n./v1/x/a v1/x\n"), std::string::npos) << what << ":\n"
                                                                                  << out_tree(p);
        expect_view(p, "v1/x", section_of_a("v1/x"), "built", what);
      }
    }
  }
  p.expect_no_scratch("faulted rebuilds");
}

}  // namespace
}  // namespace kelvo::e2e
