// wiki get, put and list as a user meets them: exact bytes in and out, the path check, the
// derived index and the errors that leave the wiki as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

RunResult put(const TempDir& dir, const std::vector<std::string>& args, const std::string& in) {
  std::vector<std::string> all = {"wiki", "put"};
  all.insert(all.end(), args.begin(), args.end());
  return run_kelvo(dir.path(), all, {in, {}, {}});
}

TEST(Wiki, PutGetListMainPath) {
  TempDir dir;
  expect_run(put(dir, {"docs/a.md"}, "# Intro\nhello"), 0, ".brelt/wiki/docs/a.md\n", "", "put");
  EXPECT_EQ(dir.read(".brelt/wiki/docs/a.md"), "# Intro\nhello");
  expect_run(put(dir, {"--json", "docs/a.md", "-"}, "# Intro\nhello\n"), 0,
             "{\"path\":\"docs/a.md\",\"title\":\"Intro\",\"size\":14}\n", "", "put --json");
  expect_run(put(dir, {"notes.tar.gz"}, "no heading\n"), 0, ".brelt/wiki/notes.tar.gz\n", "",
             "put stem");
  expect_run(put(dir, {"a.md"}, "#\n# \n##  Deep\n#Tight\n   #   Real title  \r\n# Later\n"), 0,
             ".brelt/wiki/a.md\n", "", "put headings");

  // Without a final line break the page comes back exactly so.
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "docs/a.md"}), 0, "# Intro\nhello\n", "", "get");
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "./notes.tar.gz"}), 0, "no heading\n", "",
             "get ./");
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "--json", "docs/a.md"}), 0,
             "{\"path\":\"docs/a.md\",\"body\":\"# Intro\\nhello\\n\"}\n", "", "get --json");
  // --jq alone changes nothing.
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "--jq", ".path", "docs/a.md"}), 0,
             "# Intro\nhello\n", "", "get --jq");

  expect_run(run_kelvo(dir.path(), {"wiki", "list"}), 0,
             "a.md          Real title  50\n"
             "docs/a.md     Intro       14\n"
             "notes.tar.gz  notes.tar   11\n",
             "", "list");
  expect_run(run_kelvo(dir.path(), {"wiki", "list", "--json"}), 0,
             "[{\"path\":\"a.md\",\"title\":\"Real title\",\"size\":50},"
             "{\"path\":\"docs/a.md\",\"title\":\"Intro\",\"size\":14},"
             "{\"path\":\"notes.tar.gz\",\"title\":\"notes.tar\",\"size\":11}]\n",
             "", "list --json");
  expect_run(run_kelvo(dir.path(), {"wiki", "list", "--json", "--jq", ".[].path"}), 0,
             "\"a.md\"\n\"docs/a.md\"\n\"notes.tar.gz\"\n", "", "list --jq");
  expect_run(run_kelvo(dir.path(), {"wiki", "list", "--jq", ".[].path"}), 0,
             "a.md          Real title  50\n"
             "docs/a.md     Intro       14\n"
             "notes.tar.gz  notes.tar   11\n",
             "", "list --jq without --json");
  expect_run(put(dir, {"--json", "--jq", ".title", "x/.profile"}, ""), 0, "\".profile\"\n", "",
             "put --jq");
}

TEST(Wiki, BinaryPagesAreExactBytes) {
  TempDir dir;
  const std::string page("\x00\xff\xfe# T\r\n\x01", 9);
  expect_run(put(dir, {"bin/blob.dat"}, page), 0, ".brelt/wiki/bin/blob.dat\n", "", "put");
  EXPECT_EQ(dir.read(".brelt/wiki/bin/blob.dat"), page);
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "bin/blob.dat"}), 0, page, "", "get");
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "--json", "bin/blob.dat"}), 0,
             "{\"path\":\"bin/blob.dat\",\"body\":\"\\u0000\xEF\xBF\xBD\xEF\xBF\xBD# "
             "T\\r\\n\\u0001\"}\n",
             "", "get --json");
  // The invalid bytes become U+FFFD before the heading is looked for: the line is "\uFFFD\uFFFD#
  // T", so the page has no title line.
  expect_run(run_kelvo(dir.path(), {"wiki", "list"}), 0, "bin/blob.dat  blob  9\n", "", "list");
}

TEST(Wiki, PathsThatEscape) {
  TempDir dir;
  dir.write(".brelt/wiki/a.md", "A");
  dir.write(".brelt/wiki/docs/b.md", "B");
  dir.write("outside/secret.md", "S");
  dir.write(".brelt/secret.md", "in root, not in wiki");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / ".brelt/wiki/out");
  fs::create_symlink(dir.path() / "outside/secret.md", dir.path() / ".brelt/wiki/leak.md");
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"../x", "../x"},
      {"/etc/passwd", "/etc/passwd"},
      {"a/../b", "a/../b"},
      {"docs/..", "docs/.."},
      {".", "."},
      {"./", "."},
      {"", ""},
      {" \r\n ", ""},
      {"docs//", "docs/"},
      {"//", "/"},
      {"out/secret.md", "out/secret.md"},
      {"leak.md", "leak.md"},
  };
  for (const auto& c : cases) {
    expect_run(run_kelvo(dir.path(), {"wiki", "get", c.path}), 1, "",
               "error: " + c.shown + ": escapes wiki\n", "get " + c.path);
  }
  for (const auto& c : cases) {
    if (c.path == "leak.md") continue;  // below: a link in the page's place
    expect_run(put(dir, {c.path}, "new"), 1, "", "error: " + c.shown + ": escapes wiki\n",
               "put " + c.path);
  }
  // A link in the page's place is refused by put wherever it points, and left as it was.
  fs::create_symlink("a.md", dir.path() / ".brelt/wiki/inside.md");
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "inside.md"}), 0, "A", "", "get via link");
  expect_run(put(dir, {"inside.md"}, "new"), 1, "", "error: inside.md: escapes wiki\n",
             "put over link");
  expect_run(put(dir, {"leak.md"}, "new"), 1, "", "error: leak.md: escapes wiki\n",
             "put over outward link");
  expect_run(put(dir, {"out/new.md"}, "new"), 1, "", "error: out/new.md: escapes wiki\n",
             "put through outward dir link");
  EXPECT_FALSE(dir.exists("outside/new.md"));
  EXPECT_EQ(dir.read("outside/secret.md"), "S");
  EXPECT_EQ(dir.read(".brelt/wiki/a.md"), "A");
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".brelt/wiki/inside.md"));

  // A trailing "/" is dropped once; surrounding blanks are clipped.
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "docs/"}), 1, "",
             "error: docs: is a directory\n", "get dir");
  expect_run(put(dir, {"docs"}, "x"), 1, "", "error: docs: is a directory\n", "put dir");
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "  docs/b.md\n"}), 0, "B", "", "clipped");
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "docs//b.md"}), 0, "B", "", "empty comp");
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "nope.md"}), 1, "",
             "error: nope.md: not found\n", "missing");
  // Nothing was written by the refusals.
  expect_run(run_kelvo(dir.path(), {"wiki", "list"}), 0,
             "a.md       a  1\n"
             "docs/b.md  b  1\n",
             "", "list after refusals");
}

TEST(Wiki, SizeCapAndUsage) {
  TempDir dir;
  const std::string full(262144, 'x');
  expect_run(put(dir, {"big.md"}, full), 0, ".brelt/wiki/big.md\n", "", "at cap");
  EXPECT_EQ(dir.read(".brelt/wiki/big.md"), full);
  expect_run(put(dir, {"big.md"}, full + "y"), 1, "", "error: stdin: file over 256 KiB cap\n",
             "over cap");
  EXPECT_EQ(dir.read(".brelt/wiki/big.md"), full);
  dir.write(".brelt/wiki/huge.md", full + "y");
  expect_run(run_kelvo(dir.path(), {"wiki", "get", "huge.md"}), 1, "",
             "error: huge.md: file over 256 KiB cap\n", "get over cap");

  expect_run(put(dir, {"a.md", "x"}, "z"), 2, "",
             "usage: kelvo wiki put <path> - (try: kelvo wiki put --help)\n", "put a.md x");
  expect_run(put(dir, {}, "z"), 2, "",
             "usage: kelvo wiki put <path> [-] (try: kelvo wiki put --help)\n", "put nothing");
  expect_run(run_kelvo(dir.path(), {"wiki", "list", "x"}), 2, "",
             "usage: kelvo wiki list (try: kelvo wiki list --help)\n", "list x");
  expect_run(run_kelvo(dir.path(), {"wiki", "get"}), 2, "",
             "usage: kelvo wiki get <path> (try: kelvo wiki get --help)\n", "get nothing");
  EXPECT_FALSE(dir.exists(".brelt/wiki/a.md"));
  // The path is checked before the second word.
  expect_run(put(dir, {"../a.md", "x"}, "z"), 1, "", "error: ../a.md: escapes wiki\n",
             "path first");
}

TEST(Wiki, ListWalksTheTree) {
  TempDir dir;
  expect_run(run_kelvo(dir.path(), {"wiki", "list"}), 0, "", "", "no wiki");
  expect_run(run_kelvo(dir.path(), {"wiki", "list", "--json"}), 0, "[]\n", "", "no wiki json");
  dir.write(".brelt/wiki/a.md", "# A\n");
  dir.write(".brelt/wiki/a/b.md", "# B\n");
  dir.write(".brelt/wiki/.hidden/c.md", "# C\n");
  dir.write(".brelt/wiki/.profile", "p");
  dir.write(".brelt/wiki/huge.md", std::string(262145, 'x'));
  dir.write(".brelt/wiki/full.md", std::string(262144, 'x'));
  dir.write("outside/o.md", "# O\n");
  fs::create_symlink("a.md", dir.path() / ".brelt/wiki/link.md");
  fs::create_directory_symlink("a", dir.path() / ".brelt/wiki/linkdir");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / ".brelt/wiki/out");
  ASSERT_EQ(::mkfifo((dir.path() / ".brelt/wiki/pipe.md").c_str(), 0644), 0);
  if (::geteuid() != 0) {
    dir.write(".brelt/wiki/locked.md", "# L\n");
    fs::permissions(dir.path() / ".brelt/wiki/locked.md", fs::perms::none);
  }
  expect_run(run_kelvo(dir.path(), {"wiki", "list"}), 0,
             ".hidden/c.md  C         4\n"
             ".profile      .profile  1\n"
             "a.md          A         4\n"
             "a/b.md        B         4\n"
             "full.md       full      262144\n",
             "", "list");
}

}  // namespace
}  // namespace kelvo::e2e
