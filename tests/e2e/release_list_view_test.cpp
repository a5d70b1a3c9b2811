// release list and release view as a user meets them: order, JSON, warnings, hostile and
// foreign files left out, many releases loaded at once, and a linked releases directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "release_fixture.h"

namespace kelvo::e2e {
namespace {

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

}  // namespace
}  // namespace kelvo::e2e
