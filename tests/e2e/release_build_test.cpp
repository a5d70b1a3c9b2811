// The build scripts behind release create: their order and variables, the revision they come
// from, failures and kills that leave neither artifacts nor scratch behind, links planted at
// the output directory, and the checksum section.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ci_helpers.h"
#include "harness.h"
#include "release_fixture.h"

namespace kelvo::e2e {
namespace {

TEST(ReleaseBuild, ScriptsRunInByteOrderWithVersionAndOut) {
  Project p;
  // 10-b sorts before 2-a; the second has no execute bit and runs through sh. Both print
  // plenty, which the user never sees.
  p.script("10-b",
           "#!/bin/sh\nhead -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2\n"
           "echo \"10-b $VERSION $OUT $(pwd)\" >> \"$OUT/../log\"\nprintf a > \"$OUT/a.zip\"\n");
  p.script("2-a", "echo \"2-a $VERSION\" >> \"$OUT/../log\"\nprintf b > \"$OUT/b.tar\"\n", false);
  p.script(".hidden", "#!/bin/sh\necho \".hidden\" >> \"$OUT/../log\"\n");
  fs::create_directories(p.path() / ".brelt/releases/build/subdir");
  fs::create_symlink("10-b", p.path() / ".brelt/releases/build/link");
  const RunResult r = p.kelvo({"release", "create", "v1", "--notes", "-"}, "x");
  // OUT is a fresh directory of the build's own, which becomes releases/out/v1 once the build
  // is done and hashed.
  const std::string out = (p.path() / ".brelt/releases/out/.kelvo-build-<pid>").string();
  EXPECT_EQ(masked_build_dirs(p.read(".brelt/releases/out/log")),
            ".hidden\n10-b v1 " + out + " " + p.path().string() + "\n2-a v1\n");
  EXPECT_EQ(p.read(".brelt/releases/out/v1/a.zip") + p.read(".brelt/releases/out/v1/b.tar"), "ab");
  EXPECT_EQ(sh_in(p.path() / ".brelt/releases/out", "ls -A"), "log\nv1\n");
  const std::string file = p.read(".brelt/releases/v1.md");
  const std::string body =
      "x\n\n## sha256\n"
      "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb  a.zip\n"
      "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d  b.tar\n";
  expect_run(r, 0, release_json("v1", std::nullopt, line_value(file, "created"), body, "built"), "",
             "build");
  p.expect_no_scratch("working tree build");
}

TEST(ReleaseBuild, FailingScriptStopsTheBuildAndKeepsTheRecord) {
  Project p;
  p.script("1-fail", "#!/bin/sh\necho started > \"$OUT/first\"\nexit 3\n");
  p.script("2-next", "#!/bin/sh\necho ran > \"$OUT/../second\"\n");
  expect_run(p.kelvo({"release", "create", "v1", "--notes", "-"}, "n\n"), 1, "",
             "error: release v1: build failed; release v1 was created\n", "failing");
  // What the first script wrote before it failed went with the output directory, so the
  // release is not built; the later script never ran; the record stays as written.
  EXPECT_FALSE(p.dir().exists(".brelt/releases/out/v1"));
  EXPECT_FALSE(p.dir().exists(".brelt/releases/out/second"));
  EXPECT_EQ(p.read(".brelt/releases/v1.md").substr(p.read(".brelt/releases/v1.md").size() - 6),
            "---\nn\n");

  // A script killed by a signal fails too; so does one that cannot start.
  fs::remove_all(p.path() / ".brelt/releases/build");
  p.script("1-kill", "#!/bin/sh\necho x > \"$OUT/k\"\nkill -9 $$\n");
  expect_run(p.kelvo({"release", "create", "v2", "--notes", "-"}), 1, "",
             "error: release v2: build failed; release v2 was created\n", "signal");
  fs::remove_all(p.path() / ".brelt/releases/build");
  p.script("1-noexec", "#!/nonexistent/interpreter\n");
  expect_run(p.kelvo({"release", "create", "v3", "--notes", "-"}), 1, "",
             "error: release v3: build failed; release v3 was created\n", "cannot start");

  // An output directory that cannot be made.
  fs::remove_all(p.path() / ".brelt/releases/build");
  p.script("1-ok", "#!/bin/sh\n");
  p.write(".brelt/releases/out/v4", "a file in its place");
  expect_run(p.kelvo({"release", "create", "v4", "--notes", "-"}), 1, "",
             "error: release v4: build failed; release v4 was created\n", "out dir");

  // A failed rebuild takes the artifacts of the earlier good build with it: they belong to a
  // record that is gone.
  fs::remove_all(p.path() / ".brelt/releases/build");
  p.script("1-build", "#!/bin/sh\necho a > \"$OUT/a\"\nmkdir \"$OUT/d\"\n[ -z \"$FAIL\" ]\n");
  expect_run(p.kelvo({"release", "create", "v5", "--notes", "-", "--jq", ".status"}), 0,
             "\"built\"\n", "", "good build");
  expect_run(p.kelvo({"release", "create", "v5", "--notes", "-"}, "", {{"FAIL", "1"}}), 1, "",
             "error: release v5: build failed; release v5 was created\n", "failed rebuild");
  EXPECT_FALSE(p.dir().exists(".brelt/releases/out/v5"));

  std::string list;
  for (const char* v : {"v1", "v2", "v3", "v4", "v5"}) {
    list += std::string(v) + "  " +
            line_value(p.read(std::string(".brelt/releases/") + v + ".md"), "created") + "  none\n";
  }
  expect_run(p.kelvo({"release", "list"}), 0, list, "", "all none");
  p.expect_no_scratch("failures");
}

TEST(ReleaseBuild, ScriptsComeFromTheVersionsRevision) {
  Project p;
  p.script("build", "#!/bin/sh\necho tagged > \"$OUT/which\"\ncat VERSION.txt >> \"$OUT/which\"\n");
  p.write("VERSION.txt", "tagged tree\n");
  p.commit("release 1");
  sh_in(p.path(), "git tag v1 && git branch v1b");
  p.script("build", "#!/bin/sh\necho working > \"$OUT/which\"\n");
  p.write("VERSION.txt", "working tree\n");
  p.commit("later");
  p.script("build", "#!/bin/sh\necho uncommitted > \"$OUT/which\"\n");

  struct Case {
    std::string version, want;
  };
  for (const Case& c : std::vector<Case>{{"v1", "tagged\ntagged tree\n"},
                                         {"v1b", "tagged\ntagged tree\n"},
                                         {"v2", "uncommitted\n"}}) {
    const RunResult r =
        p.kelvo({"release", "create", c.version, "--notes", "-", "--jq", ".status"});
    expect_run(r, 0, "\"built\"\n", "", c.version);
    EXPECT_EQ(p.read(".brelt/releases/out/" + c.version + "/which"), c.want) << c.version;
    p.expect_no_scratch(c.version);
  }
  // The checkout is gone also after a failing build from the tag.
  p.script("build", "#!/bin/sh\nexit 1\n");
  p.commit("failing build");
  sh_in(p.path(), "git tag v3");
  expect_run(p.kelvo({"release", "create", "v3", "--notes", "-"}), 1, "",
             "error: release v3: build failed; release v3 was created\n", "v3");
  p.expect_no_scratch("failing tag build");
}

TEST(ReleaseBuild, AKillInTheMiddleLeavesNoScratchBehind) {
  Project p;
  p.script("build",
           "#!/bin/sh\ntouch \"$OUT/partial\"\ntouch \"$OUT/../started\"\nsleep 20\n"
           "touch \"$OUT/../finished\"\n");
  p.script("later", "#!/bin/sh\ntouch \"$OUT/../later\"\n");
  p.commit("init");
  sh_in(p.path(), "git tag v1");
  for (int sig : {SIGTERM, SIGINT}) {
    fs::remove(p.path() / ".brelt/releases/out/started");
    RunSpec spec = kelvo_spec(p.path(), {"release", "create", "v1", "--notes", "-"});
    spec.env = {{"TMPDIR", p.tmp().string()}};
    // kelvo keeps a signal ignored that it was started with ignored: it starts with the
    // default handling here.
    Process kelvo;
    ASSERT_TRUE(start_with_signal(kelvo, spec, sig, SIG_DFL));
    ASSERT_TRUE(wait_for_file(p.path() / ".brelt/releases/out/started"));
    ::kill(kelvo.pid(), sig);
    auto ended = kelvo.wait();
    ASSERT_TRUE(ended.ok());
    // It ends as the signal ends it, with the checkout gone and no later script started.
    EXPECT_FALSE(ended->status.exited) << sig;
    EXPECT_EQ(ended->status.code, sig);
    p.expect_no_scratch("killed");
    EXPECT_FALSE(p.dir().exists(".brelt/releases/out/finished"));
    EXPECT_FALSE(p.dir().exists(".brelt/releases/out/later"));
    // A build cut short has no artifacts either.
    EXPECT_FALSE(p.dir().exists(".brelt/releases/out/v1")) << sig;
    EXPECT_TRUE(p.dir().exists(".brelt/releases/v1.md"));
  }
}

// Every file under a directory, with its content, one per line, sorted: a directory outside
// the data root that must stay as it was.
std::string tree_of(const fs::path& dir) {
  return sh_in(dir,
               "find . | sort | while read -r f; do "
               "if [ -f \"$f\" ]; then echo \"$f $(cat \"$f\")\"; else echo \"$f\"; fi; done");
}

// A link planted on the way to releases/out/<ver> never gets anything made, written, hashed
// or removed through it when it leads out of the data root; one that stays inside is followed.
TEST(ReleaseBuild, PlantedLinksAtTheOutputDirectory) {
  Project p;
  TempDir outside;
  outside.write("out/keep", "k\n");
  outside.write("dir/keep", "k\n");
  const std::string before = tree_of(outside.path());
  ASSERT_EQ(before, ".\n./dir\n./dir/keep k\n./out\n./out/keep k\n");
  p.script("build", "#!/bin/sh\ntouch \"$OUT/../ran\"\necho a > \"$OUT/a\"\n[ -z \"$FAIL\" ]\n");
  const std::string failed = "error: release v1: build failed; release v1 was created\n";

  // releases/out itself, and releases/out/<ver>, leading out: nothing runs.
  fs::create_directories(p.path() / ".brelt/releases");
  fs::create_directory_symlink(outside.path() / "out", p.path() / ".brelt/releases/out");
  expect_run(p.kelvo({"release", "create", "v1", "--notes", "-"}), 1, "", failed, "out link");
  fs::remove(p.path() / ".brelt/releases/out");
  fs::create_directories(p.path() / ".brelt/releases/out");
  fs::create_directory_symlink(outside.path() / "dir", p.path() / ".brelt/releases/out/v1");
  expect_run(p.kelvo({"release", "create", "v1", "--notes", "-"}), 1, "", failed, "ver link");
  EXPECT_FALSE(p.dir().exists(".brelt/releases/out/ran"));
  // Without scripts, what such a link leads to is neither hashed nor makes the release built.
  fs::remove_all(p.path() / ".brelt/releases/build");
  RunResult r = p.kelvo({"release", "create", "v1", "--notes", "-", "--jq", ".body,.status"}, "n");
  expect_run(r, 0, "\"n\\n\"\n\"none\"\n", "", "no scripts");
  EXPECT_EQ(tree_of(outside.path()), before);
  EXPECT_TRUE(fs::is_symlink(p.path() / ".brelt/releases/out/v1"));

  // A link that stays inside the root is followed, and a failed build removes what was
  // written there, not the link.
  fs::remove_all(p.path() / ".brelt/releases/out");
  fs::create_directories(p.path() / ".brelt/kept");
  fs::create_directory_symlink("../kept", p.path() / ".brelt/releases/out");
  p.script("build", "#!/bin/sh\necho a > \"$OUT/a\"\n[ -z \"$FAIL\" ]\n");
  r = p.kelvo({"release", "create", "v2", "--notes", "-", "--jq", ".status"});
  expect_run(r, 0, "\"built\"\n", "", "inside link");
  EXPECT_EQ(p.read(".brelt/kept/v2/a"), "a\n");
  r = p.kelvo({"release", "create", "v2", "--notes", "-"}, "", {{"FAIL", "1"}});
  expect_run(r, 1, "", "error: release v2: build failed; release v2 was created\n",
             "inside link failing");
  EXPECT_FALSE(p.dir().exists(".brelt/kept/v2"));
  EXPECT_TRUE(fs::is_symlink(p.path() / ".brelt/releases/out"));

  // A failing script that leaves a link out of the root in OUT's place: the link goes, what
  // it leads to stays.
  fs::remove(p.path() / ".brelt/releases/out");
  p.script("build", "#!/bin/sh\nrm -r \"$OUT\"\nln -s \"" + outside.path().string() +
                        "/dir\" \"$OUT\"\nexit 1\n");
  r = p.kelvo({"release", "create", "v3", "--notes", "-"});
  expect_run(r, 1, "", "error: release v3: build failed; release v3 was created\n",
             "link left by the script");
  EXPECT_FALSE(p.dir().exists(".brelt/releases/out/v3"));
  EXPECT_EQ(tree_of(outside.path()), before);
  p.expect_no_scratch("planted links");

  // The staging directory of an install is not made through a link either.
  fs::remove_all(p.path() / ".brelt/releases/build");
  fs::create_directory_symlink(outside.path() / "dir", p.path() / ".brelt/releases/build");
  p.write("install.sh", "#!/bin/sh\n");
  ::chmod((p.path() / "install.sh").c_str(), 0755);
  expect_run(p.kelvo({"release", "install", "v1"}), 0, "ran ./install.sh v1\n", "", "staging");
  EXPECT_EQ(tree_of(outside.path()), before);
}

TEST(ReleaseBuild, AwkwardVersionNamesLeaveNoScratchBehind) {
  Project p;
  p.script("build", "#!/bin/sh\necho \"$VERSION\" > \"$OUT/v\"\n");
  p.commit("init");
  // A version with "/" must not nest the scratch checkout in a directory that stays behind;
  // a long multi-byte version must still get its checkout of the tag.
  std::string wide = "v";
  for (int i = 0; i < 119; ++i) wide += "\xC3\xA9";
  sh_in(p.path(), "git tag v1/rc && git tag '" + wide + "'");
  p.script("build", "#!/bin/sh\necho working > \"$OUT/v\"\n");
  p.commit("later");
  for (const std::string& v : {std::string("v1/rc"), wide}) {
    const RunResult r = p.kelvo({"release", "create", v, "--notes", "-", "--jq", ".status"});
    expect_run(r, 0, "\"built\"\n", "", v);
    EXPECT_EQ(p.read(".brelt/releases/out/" + v + "/v"), v + "\n") << v;
    p.expect_no_scratch(v);
  }
}

TEST(ReleaseBuild, ChecksumSectionIsSha256sumsOwnOutput) {
  Project p;
  // Odd names too: sha256sum escapes a backslash or a line feed in a name and marks the line.
  p.script("build",
           "#!/bin/sh\nprintf 1 > \"$OUT/b.tar\"\nprintf 2 > \"$OUT/a.zip\"\n"
           "printf 3 > \"$OUT/sp ace\"\nprintf 4 > \"$OUT/back\\\\slash\"\n"
           "printf 5 > \"$OUT/line\nfeed\"\nmkdir -p \"$OUT/sub\"\nprintf 6 > \"$OUT/sub/in\"\n"
           "ln -sf a.zip \"$OUT/link\"\n");
  const std::string out = ".brelt/releases/out/v1";
  struct Case {
    std::string notes, before;
  };
  for (const Case& c :
       std::vector<Case>{{"x", "x\n"}, {"", ""}, {"two\nlines\n", "two\nlines\n"}}) {
    // Each create rewrites the notes, so there is only ever one section.
    const RunResult r = p.kelvo({"release", "create", "v1", "--notes", "-"}, c.notes);
    const std::string sums = sh_in(p.path() / out,
                                   "sha256sum 'a.zip' 'b.tar' \"$(printf 'back\\\\slash')\" "
                                   "\"$(printf 'line\\nfeed')\" 'sp ace'");
    const std::string body = c.before + "\n## sha256\n" + sums;
    const std::string file = p.read(".brelt/releases/v1.md");
    EXPECT_EQ(file.substr(file.find("\n---\n") + 5), body) << c.notes;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("\"status\":\"built\""), r.out.size() - 18) << r.out;
  }
  // A directory holding only a subdirectory is built, with nothing to hash.
  fs::remove_all(p.path() / ".brelt/releases/build");
  p.script("build", "#!/bin/sh\nmkdir \"$OUT/only-a-dir\"\n");
  RunResult r = p.kelvo({"release", "create", "v2", "--notes", "-", "--jq", ".body,.status"}, "n");
  expect_run(r, 0, "\"n\\n\"\n\"built\"\n", "", "dir only");
  // A rebuild that makes nothing keeps nothing of the earlier build: no section, not built.
  p.script("build", "#!/bin/sh\ntrue\n");
  r = p.kelvo({"release", "create", "v1", "--notes", "-", "--jq", ".body,.status"});
  expect_run(r, 0, "\"\"\n\"none\"\n", "", "old artifacts gone");
  EXPECT_TRUE(fs::is_empty(p.path() / out));
}

// A rebuild hashes what it made, never what an earlier build of the version left: the second
// build no longer makes old.txt, and neither the record nor the output holds it.
TEST(ReleaseBuild, ARebuildHashesOnlyItsOwnArtifacts) {
  Project p;
  p.script("build", "#!/bin/sh\necho a > \"$OUT/a.txt\"\necho old > \"$OUT/old.txt\"\n");
  RunResult r = p.kelvo({"release", "create", "v9", "--notes", "-", "--jq", ".status"}, "n");
  expect_run(r, 0, "\"built\"\n", "", "first");
  p.script("build", "#!/bin/sh\necho a > \"$OUT/a.txt\"\n");
  r = p.kelvo({"release", "create", "v9", "--notes", "-", "--jq", ".status"}, "n");
  expect_run(r, 0, "\"built\"\n", "", "rebuild");
  const std::string file = p.read(".brelt/releases/v9.md");
  EXPECT_EQ(file, "---\nversion: v9\ncreated: " + line_value(file, "created") +
                      "\n---\nn\n\n## sha256\n"
                      "87428fc522803d31065e7bce3cf03fe475096631e5e07bbd7a0fde60c4cf25c7  a.txt\n");
  EXPECT_EQ(sh_in(p.path() / ".brelt/releases/out", "ls -A . v9"), ".:\nv9\n\nv9:\na.txt\n");
}

// A create whose record cannot be written changes nothing: the earlier build's record and
// its output stay together.
TEST(ReleaseBuild, ACreateWhoseRecordFailsKeepsTheEarlierBuild) {
  Project p;
  p.script("build", "#!/bin/sh\necho a > \"$OUT/a.txt\"\n");
  RunResult r = p.kelvo({"release", "create", "v1", "--notes", "-", "--jq", ".status"}, "n");
  expect_run(r, 0, "\"built\"\n", "", "first");
  const std::string before = p.read(".brelt/releases/v1.md");
  // Notes that pass their own cap but make a record over the store's.
  p.write("big.md", std::string(262143, 'x') + "\n");
  r = p.kelvo({"release", "create", "v1", "--notes", "big.md"});
  expect_run(r, 1, "", "error: v1.md: file over 256 KiB cap\n", "record too large");
  EXPECT_EQ(p.read(".brelt/releases/v1.md"), before);
  EXPECT_EQ(sh_in(p.path() / ".brelt/releases/out", "ls -A . v1"), ".:\nv1\n\nv1:\na.txt\n");
  p.expect_built_means_hashed("n\n", "record too large");
}

// A create killed outright, while a script runs or while the artifacts are hashed, never
// leaves a release listed as built without the checksum of each of its artifacts: the earlier
// build's output has left the listing before the record changed, and the new one has not
// taken its place yet.
TEST(ReleaseBuild, AKilledCreateNeverListsAsBuiltWithoutItsChecksums) {
  Project p;
  p.write("notes.md", "n\n");
  const fs::path ready = p.path() / "ready";
  // $STOP names where a run stops and waits to be killed, once it has said so in $READY with
  // its process id: in the script, or in the first hash.
  const auto stop = [](const std::string& where) {
    return "if [ \"$STOP\" = " + where +
           " ]; then echo $$ > \"$READY.tmp\" && mv \"$READY.tmp\" \"$READY\"; exec sleep 60; "
           "fi\n";
  };
  p.script("build", "#!/bin/sh\necho a > \"$OUT/a\"\n" + stop("script"));
  std::string real = sh_in(p.path(), "command -v sha256sum");
  real.pop_back();
  p.write("bin/sha256sum", "#!/bin/sh\n" + stop("hash") + "exec " + real + " \"$@\"\n");
  ::chmod((p.path() / "bin/sha256sum").c_str(), 0755);
  const std::string path_env = (p.path() / "bin").string() + ":/usr/bin:/bin";
  for (const std::string where : {"script", "hash"}) {
    // A good build first, whose output the killed one must take out of the listing.
    RunResult r = p.kelvo({"release", "create", "v1", "--notes", "notes.md", "--jq", ".status"}, "",
                          {}, path_env);
    expect_run(r, 0, "\"built\"\n", "", where + " good build");
    fs::remove(ready);
    RunSpec spec = kelvo_spec(p.path(), {"release", "create", "v1", "--notes", "notes.md"});
    spec.env = {{"TMPDIR", p.tmp().string()},
                {"STOP", where},
                {"READY", ready.string()},
                {"PATH", path_env}};
    Process kelvo;
    ASSERT_TRUE(kelvo.start(spec).ok());
    ASSERT_TRUE(wait_for_file(ready)) << where;
    ::kill(kelvo.pid(), SIGKILL);
    ASSERT_TRUE(kelvo.wait().ok());
    // What it was running sleeps on: it goes too.
    ::kill(std::stoi(p.read("ready")), SIGKILL);
    const std::string created = line_value(p.read(".brelt/releases/v1.md"), "created");
    expect_run(p.kelvo({"release", "list"}), 0, "v1  " + created + "  none\n", "", where);
    p.expect_built_means_hashed("n\n", where);
  }
}

// Kills at moments picked at random, over the whole of a create of many artifacts, from a
// tag's checkout or the working tree: after each, every release listed as built carries the
// checksums of exactly its artifacts.
TEST(ReleaseBuild, KillsAtRandomMomentsNeverListAsBuiltWithoutChecksums) {
  Project p;
  p.write("notes.md", "n\n");
  p.script("build",
           "#!/bin/sh\ni=0\nwhile [ $i -lt 40 ]; do echo $i > \"$OUT/f$i\"; i=$((i+1)); done\n");
  p.commit("init");
  sh_in(p.path(), "git tag v1");
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // A whole create takes some 100 to 200 ms here.
  std::uniform_int_distribution<int> delay_us(0, 250000);
  for (int round = 0; round < 40; ++round) {
    const std::string version = round % 2 == 0 ? "v1" : "v2";
    RunSpec spec = kelvo_spec(p.path(), {"release", "create", version, "--notes", "notes.md"});
    spec.env = {{"TMPDIR", p.tmp().string()}};
    ASSERT_TRUE(kill_after(spec, std::chrono::microseconds(delay_us(rng))));
    p.expect_built_means_hashed("n\n",
                                "seed " + std::to_string(seed) + " round " + std::to_string(round));
  }
}

// What a killed create left, its build output and its checkout of the tag, goes with the next
// create; what a live process holds under those names stays.
TEST(ReleaseBuild, TheNextCreateRemovesAKilledCreatesLeftovers) {
  Project p;
  p.write("notes.md", "n\n");
  p.script("build",
           "#!/bin/sh\necho a > \"$OUT/a\"\nif [ -n \"$READY\" ]; then echo $$ > \"$READY.tmp\" "
           "&& mv \"$READY.tmp\" \"$READY\"; exec sleep 60; fi\n");
  p.commit("init");
  const fs::path ready = p.path() / "ready";
  const fs::path out = p.path() / ".brelt/releases/out";
  struct Case {
    std::string version, tag;  // the version, and as it stands in the checkout's name
  };
  std::string built;  // what releases/out holds besides the killed create's output
  for (const Case& c : std::vector<Case>{{"v1-rc-2", "v1-rc-2"}, {"v2/x", "v2-x"}}) {
    sh_in(p.path(), "git tag " + c.version);
    fs::remove(ready);
    RunSpec spec = kelvo_spec(p.path(), {"release", "create", c.version, "--notes", "notes.md"});
    spec.env = {{"TMPDIR", p.tmp().string()}, {"READY", ready.string()}};
    Process kelvo;
    ASSERT_TRUE(kelvo.start(spec).ok());
    ASSERT_TRUE(wait_for_file(ready)) << c.version;
    const std::string pid = std::to_string(kelvo.pid());
    ::kill(kelvo.pid(), SIGKILL);
    ASSERT_TRUE(kelvo.wait().ok());
    ::kill(std::stoi(p.read("ready")), SIGKILL);
    EXPECT_EQ(sh_in(out, "ls -A"), ".kelvo-build-" + pid + "\n" + built) << c.version;
    // The checkout, and the record of the mark its scripts carry.
    EXPECT_EQ(sh_in(p.tmp(), "ls -A"),
              "kelvo-build-" + pid + "-1\nkelvo-rel-" + pid + "-" + c.tag + "-0\n")
        << c.version;
    EXPECT_EQ(sh_in(p.path(), "git worktree list --porcelain | grep -c '^worktree '"), "2\n");

    const RunResult r =
        p.kelvo({"release", "create", "v9", "--notes", "notes.md", "--jq", ".status"});
    expect_run(r, 0, "\"built\"\n", "", c.version);
    p.expect_no_scratch(c.version);
    built = "v9\n";
    EXPECT_EQ(sh_in(out, "ls -A"), built) << c.version;
  }
  // Under the id of a process that runs (this one), nothing is taken.
  const std::string live = std::to_string(::getpid());
  fs::create_directories(out / (".kelvo-build-" + live));
  fs::create_directories(out / (".kelvo-old-" + live));
  sh_in(p.path(), "git worktree add -q --detach tmp/kelvo-rel-" + live + "-v1-0");
  const RunResult r =
      p.kelvo({"release", "create", "v9", "--notes", "notes.md", "--jq", ".status"});
  expect_run(r, 0, "\"built\"\n", "", "live");
  EXPECT_EQ(sh_in(out, "ls -A"), ".kelvo-build-" + live + "\n.kelvo-old-" + live + "\nv9\n");
  EXPECT_EQ(sh_in(p.tmp(), "ls -A"), "kelvo-rel-" + live + "-v1-0\n");
  EXPECT_EQ(sh_in(p.path(), "git worktree list --porcelain | grep -c '^worktree '"), "2\n");
  sh_in(p.path(), "git worktree remove --force tmp/kelvo-rel-" + live + "-v1-0");
}

// A create killed outright while a build script runs leaves that script running, and what an
// earlier script started in the background: the next create, or a pinned install, stops both
// before it goes on. The killed create's processes carry the test's mark, LEFT_MARK.
TEST(ReleaseBuild, WhatAKilledCreatesScriptsStartedGoesWithTheNextCreateOrInstall) {
  struct Case {
    std::vector<std::string> next;
    std::string out;  // "HOME" stands for the cargo home
  };
  const std::string x_hash = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
  const std::vector<Case> cases = {
      {{"release", "create", "v9", "--notes", "notes.md", "--jq", ".status"}, "\"built\"\n"},
      {{"release", "install", "v1"}, "installed HOME/bin/old-name " + x_hash + " v1\n"},
  };
  for (const Case& c : cases) {
    const std::string what = args_label(c.next);
    CargoProject p;
    p.write("notes.md", "n\n");
    p.write("bin/cargo",
            "#!/bin/sh\nmkdir -p \"$CARGO_HOME/bin\"\nprintf x > \"$CARGO_HOME/bin/old-name\"\n");
    ::chmod((p.path() / "bin/cargo").c_str(), 0755);
    // With READY set, the first script leaves a sleep behind and the second sleeps.
    p.script("10-leave",
             "#!/bin/sh\necho a > \"$OUT/a\"\n[ -n \"$READY\" ] || exit 0\nsleep 300 &\n");
    p.script("20-hold", "#!/bin/sh\n[ -n \"$READY\" ] || exit 0\n: > \"$READY\"\nexec sleep 300\n");
    // v5 is no tag: the working tree's scripts build it.
    kill_then_next(p, {"release", "create", "v5", "--notes", "notes.md"}, {}, c.next, c.out, what);
  }
}

}  // namespace
}  // namespace kelvo::e2e
