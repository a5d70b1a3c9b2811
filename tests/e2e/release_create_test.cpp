// release create as a user meets it: the record and what it prints, notes from files, pipes
// and standard input with their caps, the errors that write nothing, and two creates of one
// version taking turns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "release_fixture.h"

namespace kelvo::e2e {
namespace {

TEST(ReleaseCreate, RecordsTheNotesAndPrintsTheRelease) {
  Project p;
  p.write("notes.md", "First release.\n");
  p.commit("init");
  const std::string head = sh_in(p.path(), "git rev-parse --short HEAD");
  RunResult r = p.kelvo({"release", "create", "v1.0", "--notes", "notes.md", "--title", " One "});
  std::string file = p.read(".brelt/releases/v1.0.md");
  const std::string created = line_value(file, "created");
  // A sha of digits alone is quoted, so that it reads back as text.
  const std::string sha = line_value(file, "sha");
  const std::string bare = sha.front() == '\'' ? sha.substr(1, sha.size() - 2) : sha;
  EXPECT_EQ(bare + "\n", head);
  EXPECT_EQ(file, "---\nversion: v1.0\ntitle: One\ncreated: " + created + "\nsha: " + sha +
                      "\n---\nFirst release.\n");
  expect_run(r, 0, release_json("v1.0", "One", created, "First release.\n", "none"), "", "file");

  // Standard input, without a final line feed: one is added. --json changes nothing.
  r = p.kelvo({"release", "create", "v2", "--notes", "-", "--json"}, "two");
  file = p.read(".brelt/releases/v2.md");
  expect_run(r, 0, release_json("v2", std::nullopt, line_value(file, "created"), "two\n", "none"),
             "", "stdin");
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
  EXPECT_NE(line_value(file, "created"), created);
  expect_run(r, 0,
             release_json("v1.0", std::nullopt, line_value(file, "created"), "again\n", "none"), "",
             "repeat");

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
  EXPECT_EQ(file, "---\nversion: v1\ncreated: " + line_value(file, "created") + "\n---\nn\n");
  expect_run(r, 0, release_json("v1", std::nullopt, line_value(file, "created"), "n\n", "none"), "",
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
  const std::string out = sh_in(p.path(),
                                "TMPDIR=tmp bash -c '\"$0\" release create v2 --notes "
                                "<(printf \"from a pipe\") --jq .body' " +
                                    kelvo_binary());
  EXPECT_EQ(out, "\"from a pipe\\n\"\n");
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
    RunSpec spec = kelvo_spec(p.path(), {"release", "create", "v1", "--notes", notes});
    spec.env = {{"TMPDIR", p.tmp().string()}, {"GO", go.string()}};
    spec.out = OutputSpec::capture();
    spec.err = OutputSpec::capture();
    return proc.start(spec).ok();
  };
  Process first, second;
  ASSERT_TRUE(start(first, "first.md"));
  ASSERT_TRUE(wait_for_file(p.path() / ".brelt/releases/out/started"));
  ASSERT_TRUE(start(second, "second.md"));
  // The second either waits for its turn or (if creates did not take turns) writes its record.
  ASSERT_TRUE(eventually([&] {
    return waits_for_a_lock(second.pid()) ||
           p.read(".brelt/releases/v1.md").find("second") != std::string::npos;
  }));
  p.write("go", "");
  auto first_done = first.wait();
  auto second_done = second.wait();
  ASSERT_TRUE(first_done.ok() && second_done.ok());
  const std::string section =
      "\n## sha256\n" + sh_in(p.path() / ".brelt/releases/out/v1", "sha256sum a");
  const auto created = [](const std::string& json) {
    const size_t at = json.find("\"created\":\"") + 11;
    return json.substr(at, json.find('"', at) - at);
  };
  const std::string file = p.read(".brelt/releases/v1.md");
  EXPECT_EQ(file.substr(file.find("\n---\n") + 5), "second\n" + section);
  EXPECT_EQ(created(second_done->out), line_value(file, "created"));
  EXPECT_LT(created(first_done->out), created(second_done->out));
  expect_run(
      {first_done->status.code, first_done->out, first_done->err}, 0,
      release_json("v1", std::nullopt, created(first_done->out), "first\n" + section, "built"), "",
      "first");
  expect_run(
      {second_done->status.code, second_done->out, second_done->err}, 0,
      release_json("v1", std::nullopt, line_value(file, "created"), "second\n" + section, "built"),
      "", "second");
  p.expect_no_scratch("two creates");
}

}  // namespace
}  // namespace kelvo::e2e
