// release create, list, view and install as a user meets them, on real git repositories with
// real build scripts, the real sha256sum, real install.sh scripts and the real cargo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// Runs a shell script in `cwd`; the test fails when it does.
std::string sh(const fs::path& cwd, const std::string& script) {
  RunSpec spec;
  spec.argv = {"sh", "-c", script};
  spec.cwd = cwd.string();
  spec.err = OutputSpec::capture();
  auto run = run_process(spec);
  EXPECT_TRUE(run.ok() && run->status.success())
      << script << "\n"
      << (run.ok() ? run->err : std::string("cannot start sh"));
  return run.ok() ? run->out : std::string();
}

// The value of a front-matter line "<key>: <value>" of a record file.
std::string field(const std::string& file, const std::string& key) {
  const std::string head = "\n" + key + ": ";
  const size_t at = file.find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  return file.substr(start, file.find('\n', start) - start);
}

// A JSON string literal for plain test texts (line feeds, quotes and backslashes only).
std::string js(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string release_json(const std::string& version, const std::optional<std::string>& title,
                         const std::string& created, const std::string& body,
                         const std::string& status) {
  return "{\"version\":" + js(version) + ",\"title\":" + (title ? js(*title) : "null") +
         ",\"created\":" + js(created) + ",\"body\":" + js(body) + ",\"status\":" + js(status) +
         "}\n";
}

void expect_run(const RunResult& r, int code, const std::string& out, const std::string& err,
                const std::string& what) {
  EXPECT_EQ(r.code, code) << what;
  EXPECT_EQ(r.out, out) << what;
  EXPECT_EQ(r.err, err) << what;
}

// A git repository in a fresh directory, with its own temporary directory for kelvo.
class Project {
 public:
  Project() {
    sh(path(), "git init -q && git config user.email t@example.com && git config user.name t");
    fs::create_directories(tmp());
  }
  const fs::path& path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }
  fs::path tmp() const { return path() / "tmp"; }

  RunResult kelvo(const std::vector<std::string>& args, const std::string& in = "",
                  std::vector<std::pair<std::string, std::string>> env = {},
                  const std::string& path_env = "") const {
    env.emplace_back("TMPDIR", tmp().string());
    return run_kelvo(path(), args, {in, env, path_env});
  }
  void write(const std::string& rel, const std::string& bytes) const { dir_.write(rel, bytes); }
  void script(const std::string& name, const std::string& body, bool executable = true) const {
    const std::string rel = ".brelt/releases/build/" + name;
    write(rel, body);
    ::chmod((path() / rel).c_str(), executable ? 0755 : 0644);
  }
  std::string read(const std::string& rel) const { return dir_.read(rel); }
  void commit(const std::string& message) const {
    sh(path(), "git add -A && git commit -q -m '" + message + "'");
  }
  // Neither a scratch worktree registered with git nor anything left in the temporary
  // directory.
  void expect_no_scratch(const std::string& what) const {
    EXPECT_EQ(sh(path(), "git worktree list --porcelain | grep -c '^worktree '"), "1\n") << what;
    EXPECT_TRUE(fs::is_empty(tmp())) << what;
  }

 private:
  TempDir dir_;
};

TEST(ReleaseCreate, RecordsTheNotesAndPrintsTheRelease) {
  Project p;
  p.write("notes.md", "First release.\n");
  p.commit("init");
  const std::string head = sh(p.path(), "git rev-parse --short HEAD");
  RunResult r = p.kelvo({"release", "create", "v1.0", "--notes", "notes.md", "--title", " One "});
  std::string file = p.read(".brelt/releases/v1.0.md");
  const std::string created = field(file, "created");
  // A sha of digits alone is quoted, so that it reads back as text.
  const std::string sha = field(file, "sha");
  const std::string bare = sha.front() == '\'' ? sha.substr(1, sha.size() - 2) : sha;
  EXPECT_EQ(bare + "\n", head);
  EXPECT_EQ(file, "---\nversion: v1.0\ntitle: One\ncreated: " + created + "\nsha: " + sha +
                      "\n---\nFirst release.\n");
  expect_run(r, 0, release_json("v1.0", "One", created, "First release.\n", "none"), "", "file");

  // Standard input, without a final line feed: one is added. --json changes nothing.
  r = p.kelvo({"release", "create", "v2", "--notes", "-", "--json"}, "two");
  file = p.read(".brelt/releases/v2.md");
  expect_run(r, 0, release_json("v2", std::nullopt, field(file, "created"), "two\n", "none"), "",
             "stdin");
  EXPECT_EQ(file.substr(file.size() - 8), "---\ntwo\n");

  // Empty notes make an empty body; --jq filters the JSON.
  r = p.kelvo({"release", "create", "v3", "--notes", "-", "--jq", ".body,.status"}, "");
  expect_run(r, 0, "\"\"\n\"none\"\n", "", "empty");

  // Notes of exactly the cap pass the notes check (one byte more does not: see the errors
  // test), but with its front matter the record is over the store's cap and is not written.
  p.write("cap.md", std::string(262143, 'x') + "\n");
  r = p.kelvo({"release", "create", "v4", "--notes", "cap.md"});
  expect_run(r, 1, "", "error: v4.md: file over 256 KiB cap\n", "cap");
  EXPECT_FALSE(p.dir().exists(".brelt/releases/v4.md"));
  // The same through standard input, which is read up to one byte past the cap.
  r = p.kelvo({"release", "create", "v4", "--notes", "-"}, std::string(262144, 'x'));
  expect_run(r, 1, "", "error: v4.md: file over 256 KiB cap\n", "cap stdin");
  EXPECT_FALSE(p.dir().exists(".brelt/releases/v4.md"));
  p.write("fits.md", std::string(262000, 'x') + "\n");
  r = p.kelvo({"release", "create", "v4", "--notes", "fits.md", "--jq", ".body | length"});
  expect_run(r, 0, "262001\n", "", "fits");

  // The last create wins: new created time, same single record.
  r = p.kelvo({"release", "create", "v1.0", "--notes", "-"}, "again\n");
  file = p.read(".brelt/releases/v1.0.md");
  EXPECT_NE(field(file, "created"), created);
  expect_run(r, 0, release_json("v1.0", std::nullopt, field(file, "created"), "again\n", "none"),
             "", "repeat");

  // A name with "/" lies in a subdirectory of releases/; a long name is cut to 120 characters.
  r = p.kelvo({"release", "create", "v5/rc1", "--notes", "-", "--jq", ".version"}, "x\n");
  expect_run(r, 0, "\"v5/rc1\"\n", "", "slash");
  EXPECT_TRUE(p.dir().exists(".brelt/releases/v5/rc1.md"));
  const std::string long_name = "v" + std::string(130, 'L');
  r = p.kelvo({"release", "create", long_name, "--notes", "-", "--jq", ".version"}, "x\n");
  expect_run(r, 0, "\"" + long_name.substr(0, 120) + "\"\n", "", "long");
  EXPECT_TRUE(p.dir().exists(".brelt/releases/" + long_name.substr(0, 120) + ".md"));
}

TEST(ReleaseCreate, NoRepositoryMeansNoSha) {
  TempDir dir;
  RunResult r = run_kelvo(dir.path(), {"release", "create", "v1", "--notes", "-"}, {"n\n", {}, {}});
  const std::string file = dir.read(".brelt/releases/v1.md");
  EXPECT_EQ(file, "---\nversion: v1\ncreated: " + field(file, "created") + "\n---\nn\n");
  expect_run(r, 0, release_json("v1", std::nullopt, field(file, "created"), "n\n", "none"), "",
             "no git");
}

TEST(ReleaseCreate, UsageAndInputErrors) {
  Project p;
  p.write("notes.md", "n\n");
  p.write("bad.md", "caf\xE9\n");
  p.write("big.md", std::string(262145, 'x'));
  fs::create_directories(p.path() / "notesdir");
  const std::string hint = " (try: kelvo release create --help)\n";
  const std::string create_usage = "usage: kelvo release create <ver> --notes <file|->" + hint;
  const std::string name_usage = "usage: kelvo release <create|list|view> [ver]" + hint;
  struct Case {
    std::vector<std::string> args;
    std::string in;
    int code;
    std::string err;
  };
  const std::string long_dir = std::string(130, 'd');
  const std::vector<Case> cases = {
      {{}, "", 2, create_usage},
      {{"v1"}, "", 2, create_usage},
      {{"v1", "v2", "--notes", "-"}, "", 2, create_usage},
      {{"1.0", "--notes", "notes.md"}, "", 2, "usage: versions use the v prefix: v1.0" + hint},
      {{"", "--notes", "-"}, "", 2, name_usage},
      {{" . ", "--notes", "-"}, "", 2, name_usage},
      {{"..", "--notes", "-"}, "", 2, name_usage},
      {{"/v1", "--notes", "-"}, "", 1, "error: /v1: escapes releases\n"},
      {{"./v1", "--notes", "-"}, "", 1, "error: ./v1: escapes releases\n"},
      {{"v1/../../x", "--notes", "-"}, "", 1, "error: v1/../../x: escapes releases\n"},
      {{"v1\\x", "--notes", "-"}, "", 1, "error: v1\\x: escapes releases\n"},
      {{"v1", "--notes", "dir/missing.md"}, "", 1, "error: missing.md: not found\n"},
      {{"v1", "--notes", "notesdir"}, "", 1, "error: notesdir: not found\n"},
      {{"v1", "--notes", long_dir + "/.."},
       "",
       1,
       "error: " + long_dir.substr(0, 120) + ": not found\n"},
      {{"v1", "--notes", "bad.md"}, "", 1, "error: bad.md: not utf-8\n"},
      {{"v1", "--notes", "-"}, "\xff\n", 1, "error: -: not utf-8\n"},
      {{"v1", "--notes", "big.md"}, "", 1, "error: big.md: file over 256 KiB cap\n"},
      {{"v1", "--notes", "-"}, std::string(262145, 'x'), 1, "error: -: file over 256 KiB cap\n"},
      // A device that never ends is cut at the cap, not read forever.
      {{"v1", "--notes", "/dev/zero"}, "", 1, "error: zero: file over 256 KiB cap\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"release", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(p.kelvo(args, c.in), c.code, "", c.err, c.err);
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(p.dir().exists(".brelt/releases"));
}

TEST(ReleaseCreate, NotesThroughAPipeWorkLikeAFile) {
  Project p;
  const RunResult r = p.kelvo({"release", "create", "v1", "--notes", "/dev/stdin", "--jq", ".body"},
                              "piped\nnotes");
  expect_run(r, 0, "\"piped\\nnotes\\n\"\n", "", "pipe");
  // A shell's process substitution names a pipe under /dev/fd.
  const std::string out = sh(p.path(),
                             "TMPDIR=tmp bash -c '\"$0\" release create v2 --notes "
                             "<(printf \"from a pipe\") --jq .body' " +
                                 kelvo_binary());
  EXPECT_EQ(out, "\"from a pipe\\n\"\n");
}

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
  const std::string out = (p.path() / ".brelt/releases/out/v1").string();
  EXPECT_EQ(p.read(".brelt/releases/out/log"),
            ".hidden\n10-b v1 " + out + " " + p.path().string() + "\n2-a v1\n");
  const std::string file = p.read(".brelt/releases/v1.md");
  const std::string body =
      "x\n\n## sha256\n"
      "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb  a.zip\n"
      "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d  b.tar\n";
  expect_run(r, 0, release_json("v1", std::nullopt, field(file, "created"), body, "built"), "",
             "build");
  p.expect_no_scratch("working tree build");
}

TEST(ReleaseBuild, FailingScriptStopsTheBuildAndKeepsTheRecord) {
  Project p;
  p.script("1-fail", "#!/bin/sh\necho started > \"$OUT/first\"\nexit 3\n");
  p.script("2-next", "#!/bin/sh\necho ran > \"$OUT/../second\"\n");
  expect_run(p.kelvo({"release", "create", "v1", "--notes", "-"}, "n\n"), 1, "",
             "error: release v1: build failed\n", "failing");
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
             "error: release v2: build failed\n", "signal");
  fs::remove_all(p.path() / ".brelt/releases/build");
  p.script("1-noexec", "#!/nonexistent/interpreter\n");
  expect_run(p.kelvo({"release", "create", "v3", "--notes", "-"}), 1, "",
             "error: release v3: build failed\n", "cannot start");

  // An output directory that cannot be made.
  fs::remove_all(p.path() / ".brelt/releases/build");
  p.script("1-ok", "#!/bin/sh\n");
  p.write(".brelt/releases/out/v4", "a file in its place");
  expect_run(p.kelvo({"release", "create", "v4", "--notes", "-"}), 1, "",
             "error: release v4: build failed\n", "out dir");

  // A failed rebuild takes the artifacts of the earlier good build with it: they belong to a
  // record that is gone.
  fs::remove_all(p.path() / ".brelt/releases/build");
  p.script("1-build", "#!/bin/sh\necho a > \"$OUT/a\"\nmkdir \"$OUT/d\"\n[ -z \"$FAIL\" ]\n");
  expect_run(p.kelvo({"release", "create", "v5", "--notes", "-", "--jq", ".status"}), 0,
             "\"built\"\n", "", "good build");
  expect_run(p.kelvo({"release", "create", "v5", "--notes", "-"}, "", {{"FAIL", "1"}}), 1, "",
             "error: release v5: build failed\n", "failed rebuild");
  EXPECT_FALSE(p.dir().exists(".brelt/releases/out/v5"));

  std::string list;
  for (const char* v : {"v1", "v2", "v3", "v4", "v5"}) {
    list += std::string(v) + "  " +
            field(p.read(std::string(".brelt/releases/") + v + ".md"), "created") + "  none\n";
  }
  expect_run(p.kelvo({"release", "list"}), 0, list, "", "all none");
  p.expect_no_scratch("failures");
}

TEST(ReleaseBuild, ScriptsComeFromTheVersionsRevision) {
  Project p;
  p.script("build", "#!/bin/sh\necho tagged > \"$OUT/which\"\ncat VERSION.txt >> \"$OUT/which\"\n");
  p.write("VERSION.txt", "tagged tree\n");
  p.commit("release 1");
  sh(p.path(), "git tag v1 && git branch v1b");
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
  sh(p.path(), "git tag v3");
  expect_run(p.kelvo({"release", "create", "v3", "--notes", "-"}), 1, "",
             "error: release v3: build failed\n", "v3");
  p.expect_no_scratch("failing tag build");
}

TEST(ReleaseBuild, AKillInTheMiddleLeavesNoScratchBehind) {
  Project p;
  p.script("build",
           "#!/bin/sh\ntouch \"$OUT/partial\"\ntouch \"$OUT/../started\"\nsleep 20\n"
           "touch \"$OUT/../finished\"\n");
  p.script("later", "#!/bin/sh\ntouch \"$OUT/../later\"\n");
  p.commit("init");
  sh(p.path(), "git tag v1");
  for (int sig : {SIGTERM, SIGINT}) {
    // kelvo keeps a signal ignored that it was started with ignored, and a test run in the
    // background inherits SIGINT ignored: it starts with the default handling here.
    struct sigaction dfl = {}, saved = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, &saved);
    fs::remove(p.path() / ".brelt/releases/out/started");
    RunSpec spec;
    spec.argv = {kelvo_binary(), "release", "create", "v1", "--notes", "-"};
    spec.cwd = p.path().string();
    spec.env = {{"TMPDIR", p.tmp().string()}};
    Process kelvo;
    const bool started = kelvo.start(spec).ok();
    ::sigaction(sig, &saved, nullptr);
    ASSERT_TRUE(started);
    for (int i = 0; i < 2000 && !p.dir().exists(".brelt/releases/out/started"); ++i) {
      ::usleep(10000);
    }
    ASSERT_TRUE(p.dir().exists(".brelt/releases/out/started"));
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
  return sh(dir,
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
  const std::string failed = "error: release v1: build failed\n";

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
  expect_run(r, 1, "", "error: release v2: build failed\n", "inside link failing");
  EXPECT_FALSE(p.dir().exists(".brelt/kept/v2"));
  EXPECT_TRUE(fs::is_symlink(p.path() / ".brelt/releases/out"));

  // A failing script that leaves a link out of the root in OUT's place: the link goes, what
  // it leads to stays.
  fs::remove(p.path() / ".brelt/releases/out");
  p.script("build", "#!/bin/sh\nrm -r \"$OUT\"\nln -s \"" + outside.path().string() +
                        "/dir\" \"$OUT\"\nexit 1\n");
  r = p.kelvo({"release", "create", "v3", "--notes", "-"});
  expect_run(r, 1, "", "error: release v3: build failed\n", "link left by the script");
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

// Whether /proc/locks lists the process as waiting for a lock.
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string who = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("-> ") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

// Two creates of one version at once: the second waits until the first has its checksums,
// so the record ends with the later notes and one checksum section.
TEST(ReleaseCreate, TwoCreatesOfOneVersionTakeTurns) {
  ASSERT_TRUE(std::ifstream("/proc/locks").good()) << "the test watches /proc/locks";
  Project p;
  const fs::path go = p.path() / "go";
  // The first build holds on until the test lets it go.
  p.script("build",
           "#!/bin/sh\necho \"$VERSION\" > \"$OUT/a\"\ntouch \"$OUT/../started\"\ni=0\n"
           "while [ ! -e \"$GO\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n");
  p.write("first.md", "first\n");
  p.write("second.md", "second\n");
  const auto start = [&](Process& proc, const std::string& notes) {
    RunSpec spec;
    spec.argv = {kelvo_binary(), "release", "create", "v1", "--notes", notes};
    spec.cwd = p.path().string();
    spec.env = {{"TMPDIR", p.tmp().string()}, {"GO", go.string()}};
    spec.err = OutputSpec::capture();
    return proc.start(spec).ok();
  };
  const auto poll = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) ::usleep(10000);
    return done();
  };
  Process first, second;
  ASSERT_TRUE(start(first, "first.md"));
  ASSERT_TRUE(poll([&] { return p.dir().exists(".brelt/releases/out/started"); }));
  ASSERT_TRUE(start(second, "second.md"));
  // The second either waits for its turn or (if creates did not take turns) writes its record.
  ASSERT_TRUE(poll([&] {
    return waits_for_a_lock(second.pid()) ||
           p.read(".brelt/releases/v1.md").find("second") != std::string::npos;
  }));
  p.write("go", "");
  auto first_done = first.wait();
  auto second_done = second.wait();
  ASSERT_TRUE(first_done.ok() && second_done.ok());
  const std::string section =
      "\n## sha256\n" + sh(p.path() / ".brelt/releases/out/v1", "sha256sum a");
  const auto created = [](const std::string& json) {
    const size_t at = json.find("\"created\":\"") + 11;
    return json.substr(at, json.find('"', at) - at);
  };
  const std::string file = p.read(".brelt/releases/v1.md");
  EXPECT_EQ(file.substr(file.find("\n---\n") + 5), "second\n" + section);
  EXPECT_EQ(created(second_done->out), field(file, "created"));
  EXPECT_LT(created(first_done->out), created(second_done->out));
  expect_run(
      {first_done->status.code, first_done->out, first_done->err}, 0,
      release_json("v1", std::nullopt, created(first_done->out), "first\n" + section, "built"), "",
      "first");
  expect_run(
      {second_done->status.code, second_done->out, second_done->err}, 0,
      release_json("v1", std::nullopt, field(file, "created"), "second\n" + section, "built"), "",
      "second");
  p.expect_no_scratch("two creates");
}

TEST(ReleaseBuild, AwkwardVersionNamesLeaveNoScratchBehind) {
  Project p;
  p.script("build", "#!/bin/sh\necho \"$VERSION\" > \"$OUT/v\"\n");
  p.commit("init");
  // A version with "/" must not nest the scratch checkout in a directory that stays behind;
  // a long multi-byte version must still get its checkout of the tag.
  std::string wide = "v";
  for (int i = 0; i < 119; ++i) wide += "\xC3\xA9";
  sh(p.path(), "git tag v1/rc && git tag '" + wide + "'");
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
    const std::string sums = sh(p.path() / out,
                                "sha256sum 'a.zip' 'b.tar' \"$(printf 'back\\\\slash')\" "
                                "\"$(printf 'line\\nfeed')\" 'sp ace'");
    const std::string body = c.before + "\n## sha256\n" + sums;
    const std::string file = p.read(".brelt/releases/v1.md");
    EXPECT_EQ(file.substr(file.find("\n---\n") + 5), body) << c.notes;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("\"status\":\"built\""), r.out.size() - 18) << r.out;
  }
  // An old artifact that is still there is hashed again; a directory holding only a
  // subdirectory is built, with nothing to hash.
  fs::remove_all(p.path() / ".brelt/releases/build");
  fs::create_directories(p.path() / ".brelt/releases/out/v2/only-a-dir");
  p.script("build", "#!/bin/sh\ntrue\n");
  RunResult r = p.kelvo({"release", "create", "v2", "--notes", "-", "--jq", ".body,.status"}, "n");
  expect_run(r, 0, "\"n\\n\"\n\"built\"\n", "", "dir only");
  r = p.kelvo(
      {"release", "create", "v1", "--notes", "-", "--jq", ".body | split(\"\\n\") | length"});
  expect_run(r, 0, "8\n", "", "old artifacts hashed again");
}

TEST(ReleaseList, OrderJsonAndHostileFiles) {
  TempDir dir;
  expect_run(run_kelvo(dir.path(), {"release", "list"}), 0, "", "", "no releases");
  expect_run(run_kelvo(dir.path(), {"release", "list", "--json"}), 0, "[]\n", "", "json empty");
  const auto rec = [&](const std::string& name, const std::string& front) {
    dir.write(".brelt/releases/" + name, "---\n" + front + "---\nbody\n");
  };
  rec("v2.md", "version: v2\ntitle: Two\ncreated: 2024-01-02T00:00:00Z\n");
  rec("v10.md", "version: other\ncreated: 2024-01-01T00:00:00Z\nsha: abc\n");
  rec("v1.md", "version: v1\ncreated: 2024-01-02T00:00:00Z\nextra: 1\nschema: v0\n");
  // Hostile or foreign files are left out without a word.
  rec("broken.md", "version: [\n");
  rec("nocreated.md", "version: x\n");
  rec("badtime.md", "version: x\ncreated: yesterday\n");
  rec("notes.txt", "version: x\ncreated: 2024-01-01T00:00:00Z\n");
  rec("..md", "version: x\ncreated: 2024-01-01T00:00:00Z\n");
  rec("a\\b.md", "version: x\ncreated: 2024-01-01T00:00:00Z\n");
  rec("sub/v9.md", "version: v9\ncreated: 2024-01-01T00:00:00Z\n");
  dir.write(".brelt/releases/big.md",
            "---\nversion: x\ncreated: 2024-01-01T00:00:00Z\n---\n" + std::string(300000, 'x'));
  rec("dup.md", "version: x\ncreated: 2024-01-01T00:00:00Z\ncreated: 2024-01-01T00:00:00Z\n");
  rec("latin1.md", "version: x\ntitle: caf\xE9\ncreated: 2024-01-01T00:00:00Z\n");
  rec("deep.md", "version: x\ncreated: 2024-01-01T00:00:00Z\nx: " + std::string(40, '[') +
                     std::string(40, ']') + "\n");
  {
    std::string bomb = "version: x\ncreated: 2024-01-01T00:00:00Z\na: &a [x, x]\n";
    for (int i = 0; i < 120; ++i) bomb += "b" + std::to_string(i) + ": [*a, *a]\n";
    rec("aliases.md", bomb);
  }
  rec("titlemap.md", "version: x\ntitle: {a: 1}\ncreated: 2024-01-01T00:00:00Z\n");
  // Notes that are not UTF-8 fail the store's read as a whole, as release view shows.
  dir.write(".brelt/releases/latin1notes.md",
            "---\nversion: x\ncreated: 2024-01-01T00:00:00Z\n---\ncaf\xE9\n");
  dir.write(".brelt/releases/empty.md", "");
  dir.write(".brelt/releases/nofence.md", "version: x\ncreated: 2024-01-01T00:00:00Z\n");
  // A pipe named like a release is not read (it would never end).
  ASSERT_EQ(::mkfifo((dir.path() / ".brelt/releases/fifo.md").c_str(), 0644), 0);
  fs::create_symlink("v2.md", dir.path() / ".brelt/releases/link.md");
  fs::create_directories(dir.path() / ".brelt/releases/dir.md");
  fs::create_directories(dir.path() / ".brelt/releases/out/v2");
  dir.write(".brelt/releases/out/v2/x.tar", "x");
  const std::string warnings =
      "warning: v1.md: unknown field `extra`\nwarning: v1.md: older schema `v0`, continuing\n";
  expect_run(run_kelvo(dir.path(), {"release", "list"}), 0,
             "v10  2024-01-01T00:00:00Z  none\n"
             "v1   2024-01-02T00:00:00Z  none\n"
             "v2   2024-01-02T00:00:00Z  built\n",
             warnings, "list");
  expect_run(run_kelvo(dir.path(), {"release", "list", "--json"}), 0,
             "[{\"version\":\"v10\",\"title\":null,\"created\":\"2024-01-01T00:00:00Z\","
             "\"status\":\"none\"},"
             "{\"version\":\"v1\",\"title\":null,\"created\":\"2024-01-02T00:00:00Z\","
             "\"status\":\"none\"},"
             "{\"version\":\"v2\",\"title\":\"Two\",\"created\":\"2024-01-02T00:00:00Z\","
             "\"status\":\"built\"}]\n",
             warnings, "list --json");
  expect_run(run_kelvo(dir.path(), {"release", "list", "--json", "--jq", ".[-1].version"}), 0,
             "\"v2\"\n", warnings, "list --jq");
  expect_run(run_kelvo(dir.path(), {"release", "list", "v1"}), 2, "",
             "usage: kelvo release list (try: kelvo release list --help)\n", "positional");
}

TEST(ReleaseList, ManyReleasesKeepOrderAndWarnings) {
  TempDir dir;
  // Enough files to be loaded on several threads; every seventh warns, every fifth does not
  // load, every third has an empty output directory and every eleventh a built one.
  std::vector<std::string> rows;
  for (int i = 0; i < 1500; ++i) {
    char version[16];
    std::snprintf(version, sizeof version, "v%04d", i);
    char created[32];
    std::snprintf(created, sizeof created, "2024-01-01T00:%02d:%02dZ", (1499 - i) / 60,
                  (1499 - i) % 60);
    std::string front = std::string("version: x\ncreated: ") + created + "\n";
    if (i % 7 == 0) front += "odd: 1\n";
    if (i % 5 == 0) front = "version: [\n";
    dir.write(std::string(".brelt/releases/") + version + ".md", "---\n" + front + "---\n");
    if (i % 3 == 0) fs::create_directories(dir.path() / ".brelt/releases/out" / version);
    if (i % 11 == 0) dir.write(std::string(".brelt/releases/out/") + version + "/a", "a");
    if (i % 5 != 0) {
      rows.push_back(std::string(version) + "  " + created + "  " +
                     (i % 11 == 0 ? "built" : "none"));
    }
  }
  std::string warnings;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/releases")) {
    const std::string name = e.path().filename().string();
    if (name.size() != 8) continue;
    const int i = std::atoi(name.c_str() + 1);
    if (i % 7 == 0 && i % 5 != 0) warnings += "warning: " + name + ": unknown field `odd`\n";
  }
  // Newest last: the created times run backwards.
  std::string out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out += *it + "\n";
  expect_run(run_kelvo(dir.path(), {"release", "list"}), 0, out, warnings, "many");
  // The JSON objects, made on several threads, come in the same order with the same values.
  std::string joined;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!joined.empty()) joined += ',';
    joined += *it;
  }
  expect_run(run_kelvo(dir.path(), {"release", "list", "--json", "--jq",
                                    "map(.version + \"  \" + .created + \"  \" + "
                                    ".status) | join(\",\")"}),
             0, "\"" + joined + "\"\n", warnings, "many json");
  // Every title is null and every object has its four keys.
  expect_run(run_kelvo(dir.path(), {"release", "list", "--json", "--jq",
                                    "map(select(.title == null and length == 4)) | length"}),
             0, std::to_string(rows.size()) + "\n", warnings, "many json keys");
}

TEST(ReleaseList, LinkedReleasesDirectory) {
  TempDir dir;
  TempDir outside;
  outside.write("releases/v1.md", "---\nversion: v1\ncreated: 2024-01-01T00:00:00Z\n---\n");
  fs::create_directories(dir.path() / ".brelt");
  // A link that leads out of the data root lists nothing, as the store reads nothing there.
  fs::create_directory_symlink(outside.path() / "releases", dir.path() / ".brelt/releases");
  expect_run(run_kelvo(dir.path(), {"release", "list"}), 0, "", "", "outside");
  expect_run(run_kelvo(dir.path(), {"release", "view", "v1"}), 1, "",
             "error: v1.md: escapes brelt root\n", "outside view");
  // One that stays inside is followed.
  fs::remove(dir.path() / ".brelt/releases");
  dir.write(".brelt/stored/v1.md", "---\nversion: v1\ncreated: 2024-01-01T00:00:00Z\n---\n");
  fs::create_directory_symlink("stored", dir.path() / ".brelt/releases");
  expect_run(run_kelvo(dir.path(), {"release", "list"}), 0, "v1  2024-01-01T00:00:00Z  none\n", "",
             "inside");
}

TEST(ReleaseView, BodyJsonAndErrors) {
  TempDir dir;
  dir.write(".brelt/releases/v1.md",
            "---\nversion: other\ntitle: T\ncreated: 2024-01-02T00:00:00Z\n---\nno final lf");
  dir.write(".brelt/releases/v2.md", "---\nversion: v2\ncreated: 2024-01-02T00:00:00Z\n---\n");
  dir.write(".brelt/releases/v3.md",
            "---\nversion: v3\ncreated: 2024-01-02T00:00:00Z\nx: 1\n---\nb\n");
  dir.write(".brelt/releases/bad.md", "---\nversion: v3\n---\n");
  dir.write(".brelt/releases/latin1.md",
            "---\nversion: v3\ncreated: 2024-01-02T00:00:00Z\n---\ncaf\xE9\n");
  dir.write(".brelt/releases/sub/v4.md",
            "---\nversion: v4\ncreated: 2024-01-02T00:00:00Z\n---\n4\n");
  const std::string hint = " (try: kelvo release view --help)\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"v1"}, 0, "no final lf\n", ""},
      {{" v1 "}, 0, "no final lf\n", ""},
      {{"v2"}, 0, "", ""},
      {{"v3"}, 0, "b\n", "warning: v3.md: unknown field `x`\n"},
      {{"sub/v4"}, 0, "4\n", ""},
      {{"v1", "--json"},
       0,
       "{\"version\":\"v1\",\"title\":\"T\",\"created\":\"2024-01-02T00:00:00Z\","
       "\"body\":\"no final lf\",\"status\":\"none\"}\n",
       ""},
      {{"v1", "--json", "--jq", ".title"}, 0, "\"T\"\n", ""},
      {{"v1", "--jq", ".title"}, 0, "no final lf\n", ""},
      {{"v9"}, 1, "", "error: v9: not found\n"},
      {{"bad"}, 1, "", "error: bad.md: missing field `created`\n"},
      {{"latin1"}, 1, "", "error: latin1.md: not utf-8\n"},
      {{"../x"}, 1, "", "error: ../x: escapes releases\n"},
      {{".."}, 2, "", "usage: kelvo release <create|list|view> [ver]" + hint},
      {{}, 2, "", "usage: kelvo release view <ver>" + hint},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"release", "view"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(run_kelvo(dir.path(), args), c.code, c.out, c.err, c.args.empty() ? "" : c.args[0]);
  }
}

// A project with an install.sh that reports what it was given.
class ScriptProject : public Project {
 public:
  ScriptProject() {
    write("install.sh",
          "#!/bin/sh\necho \"install.sh $1 sha=$KELVO_RELEASE_SHA in $(pwd)\"\n"
          "echo \"$1 $KELVO_RELEASE_SHA\" >> install.log\n");
    ::chmod((path() / "install.sh").c_str(), 0755);
    commit("init");
    head = sh(path(), "git rev-parse --short HEAD");
    head.pop_back();
  }
  void release(const std::string& name, const std::string& front) const {
    write(".brelt/releases/" + name + ".md", "---\n" + front + "---\n");
  }
  std::string head;
};

TEST(ReleaseInstall, DryRunsNameThePin) {
  ScriptProject p;
  sh(p.path(), "git tag v2");
  p.release("v1", "version: v1\ncreated: 2024-01-01T00:00:00Z\nsha: '" + p.head + "'\n");
  p.release("v2", "version: v2\ncreated: 2024-01-02T00:00:00Z\nsha: '0000000'\n");
  p.release("v3", "version: v3\ncreated: 2024-01-03T00:00:00Z\n");
  p.release("v4", "version: v4\ncreated: 2024-01-04T00:00:00Z\nsha: not-well-formed\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"v1"}, "would run: ./install.sh v1 (checkout of v1 @ " + p.head + ")\n"},
      {{"v2"}, "would run: ./install.sh v2 (checkout of v2)\n"},
      {{"v3"}, "would run: ./install.sh v3 (checkout of v3 (current checkout))\n"},
      {{"v4"}, "would run: ./install.sh v4 (checkout of v4 (current checkout))\n"},
      // The newest release by created time; dry-run lines stay text with --json.
      {{}, "would run: ./install.sh v4 (checkout of v4 (current checkout))\n"},
      {{"--json"}, "would run: ./install.sh v4 (checkout of v4 (current checkout))\n"},
      {{" main "}, "would run: ./install.sh main\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"release", "install", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(p.kelvo(args), 0, c.out, "", c.out);
  }
  EXPECT_FALSE(p.dir().exists("install.log"));
  EXPECT_FALSE(p.dir().exists(".brelt/releases/build"));
}

TEST(ReleaseInstall, MainDryRunRunsNoGit) {
  ScriptProject p;
  // A git that leaves a mark when anything runs it.
  p.write("bin/git", "#!/bin/sh\ntouch \"$(dirname \"$0\")/git-ran\"\nexit 1\n");
  ::chmod((p.path() / "bin/git").c_str(), 0755);
  const std::string path_env = (p.path() / "bin").string() + ":/usr/bin:/bin";
  expect_run(p.kelvo({"release", "install", "main", "--dry-run"}, "", {}, path_env), 0,
             "would run: ./install.sh main\n", "", "main dry run");
  EXPECT_FALSE(p.dir().exists("bin/git-ran"));
}

TEST(ReleaseInstall, InstallScriptGetsThePin) {
  ScriptProject p;
  sh(p.path(), "git tag v2");
  p.release("v1", "version: v1\ncreated: 2024-01-01T00:00:00Z\nsha: '" + p.head + "'\n");
  // A recorded sha that git does not know still reaches the script, although the tag exists.
  p.release("v2", "version: v2\ncreated: 2024-01-02T00:00:00Z\nsha: '0000000'\n");
  p.release("v3", "version: v3\ncreated: 2024-01-03T00:00:00Z\n");
  const std::string cwd = p.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string out, log;
  };
  const std::vector<Case> cases = {
      {{"v1"},
       "install.sh v1 sha=" + p.head + " in " + cwd + "\nran ./install.sh v1\n",
       "v1 " + p.head + "\n"},
      {{"v2"}, "install.sh v2 sha=0000000 in " + cwd + "\nran ./install.sh v2\n", "v2 0000000\n"},
      {{"v3", "--json"},
       "install.sh v3 sha= in " + cwd +
           "\n{\"path\":\"./"
           "install.sh\",\"sha256\":\"\",\"ref\":\"v3\",\"method\":\"install.sh\"}\n",
       "v3 \n"},
      {{}, "install.sh v3 sha= in " + cwd + "\nran ./install.sh v3\n", "v3 \n"},
      {{"main", "--json", "--jq", ".ref"},
       "install.sh main sha=main in " + cwd + "\n\"main\"\n",
       "main main\n"},
  };
  for (const Case& c : cases) {
    fs::remove(p.path() / "install.log");
    std::vector<std::string> args = {"release", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(p.kelvo(args), 0, c.out, "", c.out);
    EXPECT_EQ(p.read("install.log"), c.log);
  }
  // Release installs made their staging directories; the main install made none.
  for (const char* v : {"v1", "v2", "v3"}) {
    EXPECT_TRUE(fs::is_directory(p.path() / ".brelt/releases/build" / v)) << v;
  }
  EXPECT_FALSE(p.dir().exists(".brelt/releases/build/main"));

  // A failing script, and one that is not executable.
  p.write("install.sh", "#!/bin/sh\nexit 4\n");
  expect_run(p.kelvo({"release", "install", "v1"}), 1, "", "error: install failed\n", "fails");
  ::chmod((p.path() / "install.sh").c_str(), 0644);
  expect_run(p.kelvo({"release", "install", "main"}), 1, "", "error: install failed\n", "noexec");
}

TEST(ReleaseInstall, Errors) {
  TempDir dir;
  const std::string hint = " (try: kelvo release install --help)\n";
  expect_run(run_kelvo(dir.path(), {"release", "install"}), 1, "", "error: no releases\n", "none");
  dir.write(".brelt/releases/broken.md", "---\nversion: [\n---\n");
  expect_run(run_kelvo(dir.path(), {"release", "install"}), 1, "", "error: no releases\n",
             "none load");
  expect_run(run_kelvo(dir.path(), {"release", "install", "v9"}), 2, "",
             "usage: no such release: v9" + hint, "no such");
  expect_run(run_kelvo(dir.path(), {"release", "install", "broken"}), 2, "",
             "usage: no such release: broken" + hint, "broken");
  expect_run(run_kelvo(dir.path(), {"release", "install", "../x"}), 1, "",
             "error: ../x: escapes releases\n", "escapes");
  expect_run(run_kelvo(dir.path(), {"release", "install", "a", "b"}), 2, "",
             "usage: kelvo release install [ver|main] [--dry-run]" + hint, "two words");
  dir.write(".brelt/releases/v1.md", "---\nversion: v1\ncreated: 2024-01-01T00:00:00Z\n---\n");
  const std::string none = "error: no installer for this project (install.sh or Cargo.toml)\n";
  expect_run(run_kelvo(dir.path(), {"release", "install", "v1"}), 1, "", none, "no installer");
  expect_run(run_kelvo(dir.path(), {"release", "install", "main", "--dry-run"}), 1, "", none,
             "no installer main");
  // An install.sh that is a directory is no installer.
  fs::create_directories(dir.path() / "install.sh");
  expect_run(run_kelvo(dir.path(), {"release", "install", "main"}), 1, "", none, "dir");
}

// A project with a Cargo.toml, a tagged release and a later change of the program's name.
class CargoProject : public Project {
 public:
  CargoProject() {
    write("Cargo.toml", manifest("old-name"));
    write("Cargo.lock",
          "# This file is automatically @generated by Cargo.\n"
          "# It is not intended for manual editing.\nversion = 3\n\n"
          "[[package]]\nname = \"fixture\"\nversion = \"0.1.0\"\n");
    write("src/main.rs", "fn main() { println!(\"built from v1\"); }\n");
    write(".gitignore", "/target\n");
    commit("v1");
    sh(path(), "git tag v1");
    write("Cargo.toml", manifest("new-name"));
    write("src/main.rs", "fn main() { println!(\"built from the working tree\"); }\n");
    commit("later");
    write(".brelt/releases/v1.md", "---\nversion: v1\ncreated: 2024-01-01T00:00:00Z\n---\n");
  }
  static std::string manifest(const std::string& bin) {
    return "[package]\nname = \"fixture\"\nversion = \"0.1.0\"\nedition = \"2018\"\n\n"
           "[[bin]]\nname = \"" +
           bin + "\"\npath = \"src/main.rs\"\n";
  }
};

TEST(ReleaseInstall, CargoDryRunsAndInstallTargets) {
  CargoProject p;
  const std::string root = p.path().string();
  std::string head = sh(p.path(), "git rev-parse --short HEAD");
  head.pop_back();
  // One release for each pin label: a recorded sha git knows, a tag (v1), neither.
  p.write(".brelt/releases/v0.md",
          "---\nversion: v0\ncreated: 2023-01-01T00:00:00Z\nsha: '" + head + "'\n---\n");
  p.write(".brelt/releases/v9.md",
          "---\nversion: v9\ncreated: 2023-01-02T00:00:00Z\nsha: ffff\n---\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"v1"},
       {{"CARGO_HOME", "/c"}, {"HOME", "/h"}},
       0,
       "would run: cargo install --locked --path <checkout of v1> to /c/bin/new-name\n",
       ""},
      {{"v0"},
       {{"CARGO_HOME", "/c"}},
       0,
       "would run: cargo install --locked --path <checkout of v0 @ " + head +
           "> to /c/bin/new-name\n",
       ""},
      {{"v9"},
       {{"CARGO_HOME", "/c"}},
       0,
       "would run: cargo install --locked --path <checkout of v9 (current checkout)> to "
       "/c/bin/new-name\n",
       ""},
      {{"main"},
       {{"CARGO_HOME", ""}, {"HOME", "/h"}},
       0,
       "would run: cargo install --locked --path " + root + " (main) to /h/.cargo/bin/new-name\n",
       ""},
      {{}, {{"CARGO_HOME", ""}, {"HOME", ""}}, 1, "", "error: no home\n"},
      {{"main"}, {{"CARGO_HOME", ""}, {"HOME", ""}}, 1, "", "error: no home\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"release", "install", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(p.kelvo(args, "", c.env), c.code, c.out, c.err, c.out + c.err);
  }
  // HOME and CARGO_HOME unset altogether.
  const std::string out = sh(p.path(), "env -u HOME -u CARGO_HOME " + kelvo_binary() +
                                           " release install --dry-run main 2>&1; echo $?");
  EXPECT_EQ(out, "error: no home\n1\n");
  const std::string would = "would run: cargo install --locked --path " + root + " (main) to ";
  struct EnvCase {
    std::string env, out;
  };
  for (const EnvCase& c : std::vector<EnvCase>{
           {"env -u CARGO_HOME HOME=/h", would + "/h/.cargo/bin/new-name\n0\n"},
           {"env -u HOME CARGO_HOME=/c", would + "/c/bin/new-name\n0\n"},
           {"env CARGO_HOME=\"$(printf '/c\\377')\" HOME=/h",
            would + "/h/.cargo/bin/new-name\n0\n"},
           {"env -u CARGO_HOME HOME=\"$(printf '/h\\377')\"", "error: no home\n1\n"},
       }) {
    EXPECT_EQ(sh(p.path(),
                 c.env + " " + kelvo_binary() + " release install --dry-run main 2>&1; echo $?"),
              c.out)
        << c.env;
  }

  // Odd manifests fall back to the name "kelvo".
  const std::vector<std::pair<std::string, std::string>> manifests = {
      {"[package]\nname = \"has blank\"\n", "kelvo"},
      {"[package]\nname = \"pkg\"\n[[bin]]\nname = \"unclosed\n", "kelvo"},
      {"[package]\nname = \"../../escape\"\n", "kelvo"},
      {"[package]\nname = \"caf\xE9\"\n", "kelvo"},
      {"[package]\nname = \"big\"\n" + std::string(65536, '#'), "kelvo"},
      {"[package]\nname = \"fits\"\n" + std::string(65536 - 24, '#'), "fits"},
      {"[package]\r\nname = \"crlf\"\r\n", "crlf"},
      {"[[bin]]\nname = \"bin-first\"\n[package]\nname = \"pkg\"\n", "bin-first"},
      {"[package]\nname = \"first\"\nname = \"second\"\n", "first"},
      {"[package]\nname = \"p\"\n[[bin]]\nname = \"no-final-lf\"", "no-final-lf"},
      {"  [package]  \n  name   =\"a.b_c-1\"  # the program\n", "a.b_c-1"},
      {"[dependencies]\nname = \"dep\"\n[package]\nversion = \"1\"\n", "kelvo"},
      {"[package.metadata]\nname = \"meta\"\n", "kelvo"},
      {"[package]\nname = 'single'\n", "kelvo"},
      {"[package]\nnamespace = \"ns\"\n", "kelvo"},
      {"[package]\nname = \"\"\n", "kelvo"},
      {"[package]\nname = \"" + std::string(64, 'n') + "\"\n", std::string(64, 'n')},
      {"[package]\nname = \"" + std::string(65, 'n') + "\"\n", "kelvo"},
      {"[package]\nname = \"a/b\"\n", "kelvo"},
      {"", "kelvo"},
  };
  for (const auto& [text, name] : manifests) {
    p.write("Cargo.toml", text);
    expect_run(
        p.kelvo({"release", "install", "--dry-run", "main"}, "", {{"CARGO_HOME", "/c"}}), 0,
        "would run: cargo install --locked --path " + root + " (main) to /c/bin/" + name + "\n", "",
        name);
  }
}

// A cargo that records how it was run and installs a small file where cargo would.
TEST(ReleaseInstall, CargoArgumentsThroughAFake) {
  CargoProject p;
  p.write("bin/cargo",
          "#!/bin/sh\nmkdir -p \"$CARGO_HOME/bin\"\necho \"$* | $(pwd)\" >> \"$CARGO_HOME/calls\"\n"
          "name=$(sed -n 's/^name = \"\\(.*-name\\)\"$/\\1/p' \"$4/Cargo.toml\")\n"
          "printf %s \"$name\" > \"$CARGO_HOME/bin/$name\"\n"
          "exit $FAKE_CARGO_EXIT\n");
  ::chmod((p.path() / "bin/cargo").c_str(), 0755);
  const fs::path home = p.path() / "cargo-home";
  const std::string path_env = (p.path() / "bin").string() + ":/usr/bin:/bin";
  const auto env = [&](const std::string& code) {
    return std::vector<std::pair<std::string, std::string>>{{"CARGO_HOME", home.string()},
                                                            {"FAKE_CARGO_EXIT", code}};
  };
  const auto sha = [](const std::string& text) {
    return sh(fs::temp_directory_path(), "printf %s '" + text + "' | sha256sum | cut -c1-64")
        .substr(0, 64);
  };
  // Pinned to the tag: cargo builds a scratch checkout, and the program name is the tag's.
  RunResult r = p.kelvo({"release", "install", "v1"}, "", env("0"), path_env);
  expect_run(r, 0,
             "installed " + (home / "bin/old-name").string() + " " + sha("old-name") + " v1\n", "",
             "pinned");
  const std::string calls = p.read("cargo-home/calls");
  EXPECT_EQ(calls.substr(0, calls.find(p.tmp().string())), "install --locked --path ");
  EXPECT_NE(calls.find("/kelvo-rel-"), std::string::npos) << calls;
  EXPECT_EQ(calls.substr(calls.find(" | ")), " | " + p.path().string() + "\n");
  p.expect_no_scratch("pinned fake");
  EXPECT_TRUE(fs::is_directory(p.path() / ".brelt/releases/build/v1"));

  // The current checkout as main, with JSON.
  r = p.kelvo({"release", "install", "main", "--json"}, "", env("0"), path_env);
  expect_run(r, 0,
             "{\"path\":" + js((home / "bin/new-name").string()) + ",\"sha256\":\"" +
                 sha("new-name") + "\",\"ref\":\"main\",\"method\":\"compile\"}\n",
             "", "main");
  // A failing cargo, also pinned: the scratch checkout is gone all the same.
  r = p.kelvo({"release", "install", "v1"}, "", env("101"), path_env);
  expect_run(r, 1, "", "error: install failed\n", "failing cargo");
  p.expect_no_scratch("failing fake");
  // No cargo at all.
  r = p.kelvo({"release", "install", "main"}, "", env("0"), "/nonexistent");
  expect_run(r, 1, "", "error: install failed\n", "no cargo");
  // A program that cargo did not place has an empty hash.
  p.write("bin/cargo", "#!/bin/sh\nexit 0\n");
  r = p.kelvo({"release", "install", "main"}, "",
              {{"CARGO_HOME", (p.path() / "elsewhere").string()}}, path_env);
  expect_run(r, 0, "installed " + (p.path() / "elsewhere/bin/new-name").string() + "  main\n", "",
             "not placed");
}

// The Debian cargo, offline, with its home in the test's directory: the tag's sources are
// built and the program lands at the install target with its hash.
TEST(ReleaseInstall, RealCargoBuildsThePinnedRevision) {
  const std::string path_env = "/usr/local/bin:/usr/bin:/bin";
  RunSpec probe;
  probe.argv = {"sh", "-c", "PATH=" + path_env + " command -v cargo"};
  auto found = run_process(probe);
  if (!found.ok() || !found->status.success()) {
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "cargo is not installed";
    GTEST_SKIP() << "cargo is not installed";
  }
  CargoProject p;
  const fs::path home = p.path() / "cargo-home";
  const std::vector<std::pair<std::string, std::string>> env = {{"CARGO_HOME", home.string()},
                                                                {"CARGO_NET_OFFLINE", "true"}};
  RunResult r = p.kelvo({"release", "install", "v1"}, "", env, path_env);
  const fs::path installed = home / "bin/old-name";
  const std::string hash = sh(p.path(), "sha256sum '" + installed.string() + "' | cut -c1-64");
  expect_run(r, 0, "installed " + installed.string() + " " + hash.substr(0, 64) + " v1\n", "",
             "real cargo pinned");
  EXPECT_EQ(sh(p.path(), "'" + installed.string() + "'"), "built from v1\n");
  p.expect_no_scratch("real cargo");

  r = p.kelvo({"release", "install", "main", "--json", "--jq", ".path,.method"}, "", env, path_env);
  expect_run(r, 0, js((home / "bin/new-name").string()) + "\n\"compile\"\n", "", "real main");
  EXPECT_EQ(sh(p.path(), "'" + (home / "bin/new-name").string() + "'"),
            "built from the working tree\n");
}

// Programs on PATH that write each call's arguments to the file named by $CALLS, then run the
// real program: the runs stay real and the argument vectors show.
class RecordedCalls {
 public:
  explicit RecordedCalls(const Project& p) : p_(p) {
    for (const char* tool : {"git", "sha256sum"}) {
      std::string real = sh(p.path(), std::string("command -v ") + tool);
      real.pop_back();
      p.write("bin/" + std::string(tool), std::string("#!/bin/sh\necho \"") + tool +
                                              " $*\" >> \"$CALLS\"\nexec " + real + " \"$@\"\n");
      ::chmod((p.path() / "bin" / tool).c_str(), 0755);
    }
  }
  std::string path_env() const { return (p_.path() / "bin").string() + ":/usr/bin:/bin"; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"CALLS", (p_.path() / "calls").string()}};
  }
  // The calls since the last take, without those of the scratch worktree's owner, which makes
  // and removes the checkout under a name of the process's own.
  std::string take() const {
    std::string kept;
    std::string all = p_.read("calls");
    fs::remove(p_.path() / "calls");
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at) + 1;
      const std::string line = all.substr(at, end - at);
      if (line.rfind("git worktree ", 0) != 0) kept += line;
      at = end;
    }
    return kept;
  }
  RunResult kelvo(const std::vector<std::string>& args, const std::string& in = "",
                  std::vector<std::pair<std::string, std::string>> extra = {}) const {
    auto e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    return p_.kelvo(args, in, e, path_env());
  }

 private:
  const Project& p_;
};

// A version that begins with "-" would reach git, install.sh and sha256sum as an option: it is
// refused at every verb like any other bad name, and release files named so are no releases.
TEST(ReleaseOptionWords, RefusedAtEveryVerb) {
  ScriptProject p;
  const RecordedCalls calls(p);
  p.release("-x", "version: x\ncreated: 2024-01-08T00:00:00Z\n");
  p.release("--version", "version: x\ncreated: 2024-01-09T00:00:00Z\n");
  p.release("v1", "version: v1\ncreated: 2024-01-01T00:00:00Z\n");
  const std::string usage = "usage: kelvo release <create|list|view> [ver] (try: kelvo release ";
  const std::string root = p.path().string();
  const std::string verify = "git -C " + root + " rev-parse --verify --end-of-options v1\n";
  struct Case {
    std::vector<std::string> args;
    std::string in;
    int code;
    std::string out, err, calls, installed;
  };
  const std::vector<Case> cases = {
      {{"create", " -x", "--notes", "-"}, "n\n", 2, "", usage + "create --help)\n", "", ""},
      {{"create", "-", "--notes", "-"}, "n\n", 2, "", usage + "create --help)\n", "", ""},
      {{"view", " --version"}, "", 2, "", usage + "view --help)\n", "", ""},
      {{"install", " -x"}, "", 2, "", usage + "install --help)\n", "", ""},
      {{"install", "--dry-run", " --version"}, "", 2, "", usage + "install --help)\n", "", ""},
      {{"list"}, "", 0, "v1  2024-01-01T00:00:00Z  none\n", "", "", ""},
      // The newest release that is one: v1, not the hand-made files named like options.
      {{"install", "--dry-run"},
       "",
       0,
       "would run: ./install.sh v1 (checkout of v1 (current checkout))\n",
       "",
       verify,
       ""},
      {{"install"},
       "",
       0,
       "install.sh v1 sha= in " + root + "\nran ./install.sh v1\n",
       "",
       verify,
       "v1 \n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"release"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string what = args[1] + " '" + args[2 % args.size()] + "'";
    expect_run(calls.kelvo(args, c.in), c.code, c.out, c.err, what);
    EXPECT_EQ(calls.take(), c.calls) << what;
    EXPECT_EQ(p.read("install.log"), c.installed) << what;
    fs::remove(p.path() / "install.log");
  }
  EXPECT_FALSE(p.dir().exists(".brelt/releases/out"));
  EXPECT_EQ(p.read(".brelt/releases/-x.md"),
            "---\nversion: x\ncreated: 2024-01-08T00:00:00Z\n---\n");
}

// Every word from the user or a record that reaches git, sha256sum or cargo stands after the
// mark that ends the child's options, or, where cargo takes none, cannot begin with "-".
TEST(ReleaseOptionWords, ChildArgumentsEndTheOptions) {
  Project p;
  p.script("build", "#!/bin/sh\nprintf n > \"$OUT/-n\"\n");
  p.write("Cargo.toml", "[package]\nname = \"tool\"\n");
  p.commit("init");
  sh(p.path(), "git tag v1");
  // A cargo that records its arguments and puts a program where cargo install would.
  p.write("bin/cargo",
          "#!/bin/sh\necho \"cargo $*\" >> \"$CALLS\"\nmkdir -p -- \"$CARGO_HOME/bin\"\n"
          "printf tool > \"$CARGO_HOME/bin/tool\"\n");
  ::chmod((p.path() / "bin/cargo").c_str(), 0755);
  const RecordedCalls calls(p);
  const std::string root = p.path().string();
  const std::string git = "git -C " + root + " rev-parse ";
  std::string head = sh(p.path(), "git rev-parse --short HEAD");
  head.pop_back();
  // The hash of the artifact's content "n".
  const std::string n_hash = "1b16b1df538ba12dc3f97edbb85caa7050d46c148134290feba80f8236c83db9";

  RunResult r = calls.kelvo({"release", "create", "v1", "--notes", "-", "--jq", ".body"}, "x\n");
  expect_run(r, 0, "\"x\\n\\n## sha256\\n" + n_hash + "  -n\\n\"\n", "", "create");
  EXPECT_EQ(calls.take(), git + "--short HEAD\n" + git + "--verify --end-of-options v1\n" +
                              "sha256sum -- " + root + "/.brelt/releases/out/v1/-n\n");
  p.expect_no_scratch("create");

  // The pin: the version, then the recorded commit.
  r = calls.kelvo({"release", "install", "--dry-run", "v1"}, "", {{"CARGO_HOME", "/c"}});
  expect_run(
      r, 0,
      "would run: cargo install --locked --path <checkout of v1 @ " + head + "> to /c/bin/tool\n",
      "", "pin");
  EXPECT_EQ(calls.take(), git + "--verify --end-of-options v1\n" + git +
                              "--verify --end-of-options " + head + "\n");

  // A relative CARGO_HOME that begins with "-" puts the program at a path sha256sum is given
  // after "--"; cargo's --path is the repository directory, which is absolute.
  r = calls.kelvo({"release", "install", "main"}, "", {{"CARGO_HOME", "-home"}});
  const std::string tool_sha = sh(p.path(), "sha256sum -- -home/bin/tool | cut -c1-64");
  expect_run(r, 0, "installed -home/bin/tool " + tool_sha.substr(0, 64) + " main\n", "", "main");
  EXPECT_EQ(calls.take(),
            "cargo install --locked --path " + root + "\nsha256sum -- -home/bin/tool\n");
}

}  // namespace
}  // namespace kelvo::e2e
