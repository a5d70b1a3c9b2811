// `init`, `spec` and `skill` as a user meets them: the skeleton's exact files, idempotence,
// the .gitignore update, the format document and the contract.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// The line that keeps the store's own temporary names out of git, below the data root only.
const std::string kStoreTempLine = ".brelt/**/*.tmp.[0-9]*-[0-9]*";
const std::string kOldLines = ".brelt/ci/runs/\n.brelt/releases/out/\n*.tmp\n";
const std::string kIgnoreLines = kOldLines + kStoreTempLine + "\n";

// Every entry under `root`: directories end in "/", files map to their bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

// The skeleton `init` lays out under `prefix` ("" or "sub/") in an empty directory.
std::map<std::string, std::string> fresh_skeleton(const std::string& prefix) {
  std::map<std::string, std::string> m = {
      {".brelt/", ""},
      {".brelt/issues/", ""},
      {".brelt/prs/", ""},
      {".brelt/tasks/", ""},
      {".brelt/wiki/", ""},
      {".brelt/wiki/docs/", ""},
      {".brelt/wiki/research/", ""},
      {".brelt/wiki/experiments/", ""},
      {".brelt/ci/", ""},
      {".brelt/ci/steps/", ""},
      {".brelt/releases/", ""},
      {".brelt/releases/build/", ""},
      {".brelt/merges/", ""},
      {".brelt/labels.md", "[]\n"},
      {".brelt/milestones.md", "[]\n"},
      {".brelt/ci/ci.env", "runner: local\n"},
      {"spec/", ""},
      {"spec/schema.md", source_file("spec/schema.md")},
      {".gitignore", kIgnoreLines},
  };
  std::map<std::string, std::string> out;
  if (!prefix.empty()) out[prefix] = "";
  for (auto& [k, v] : m) out[prefix + k] = v;
  return out;
}

TEST(Init, FreshDirectoryTwice) {
  TempDir dir;
  expect_kelvo(dir.path(), {"init"}, 0, "", "");
  const auto first = snapshot(dir.path());
  EXPECT_EQ(first, fresh_skeleton(""));
  EXPECT_EQ(first.at("spec/schema.md").size(), 8176u);
  expect_kelvo(dir.path(), {"init"}, 0, "", "");
  EXPECT_EQ(snapshot(dir.path()), first);
}

TEST(Init, IntoAGivenDirectory) {
  TempDir dir;
  expect_kelvo(dir.path(), {"init", "sub"}, 0, "", "");
  EXPECT_EQ(snapshot(dir.path()), fresh_skeleton("sub/"));
  expect_kelvo(dir.path(), {"init", "sub"}, 0, "", "");
  EXPECT_EQ(snapshot(dir.path()), fresh_skeleton("sub/"));

  TempDir nested;
  expect_kelvo(nested.path(), {"init", "a/b"}, 0, "", "");
  auto want = fresh_skeleton("a/b/");
  want["a/"] = "";
  EXPECT_EQ(snapshot(nested.path()), want);
}

TEST(Init, ExistingFilesAreKept) {
  TempDir dir;
  const std::string labels = "- name: bug\n  color: red\n";
  const std::string env = "runner: docker\nimage: debian\n";
  const std::string schema = "my own notes\n";
  dir.write(".brelt/labels.md", labels);
  dir.write(".brelt/ci/ci.env", env);
  dir.write("spec/schema.md", schema);
  expect_kelvo(dir.path(), {"init"}, 0, "", "");
  auto want = fresh_skeleton("");
  want[".brelt/labels.md"] = labels;
  want[".brelt/ci/ci.env"] = env;
  want["spec/schema.md"] = schema;
  EXPECT_EQ(snapshot(dir.path()), want);
}

TEST(Init, GitignoreGetsOnlyTheMissingLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kIgnoreLines},
      {"node_modules", "node_modules\n" + kIgnoreLines},
      {"node_modules\n", "node_modules\n" + kIgnoreLines},
      {"build\r\n", "build\r\n" + kIgnoreLines},
      {"  *.tmp  \n", "  *.tmp  \n.brelt/ci/runs/\n.brelt/releases/out/\n" + kStoreTempLine + "\n"},
      {".brelt/releases/out/\r\nx",
       ".brelt/releases/out/\r\nx\n.brelt/ci/runs/\n*.tmp\n" + kStoreTempLine + "\n"},
      {"# .brelt/ci/runs/\n", "# .brelt/ci/runs/\n" + kIgnoreLines},
      {"*.tmp\r\n.brelt/ci/runs/\r\n\t.brelt/releases/out/",
       "*.tmp\r\n.brelt/ci/runs/\r\n\t.brelt/releases/out/\n" + kStoreTempLine + "\n"},
      // What an earlier init wrote gets the one line it lacks; the whole set is left alone.
      {kOldLines, kIgnoreLines},
      {kIgnoreLines, kIgnoreLines},
      {" " + kStoreTempLine + "\r\n", " " + kStoreTempLine + "\r\n" + kOldLines},
  };
  for (const auto& [before, after] : cases) {
    TempDir dir;
    dir.write(".gitignore", before);
    expect_kelvo(dir.path(), {"init"}, 0, "", "");
    EXPECT_EQ(dir.read(".gitignore"), after) << before;
    EXPECT_FALSE(dir.exists(".gitignore.tmp")) << before;
    expect_kelvo(dir.path(), {"init"}, 0, "", "");
    EXPECT_EQ(dir.read(".gitignore"), after) << before;
  }
}

// git, reading the .gitignore that init writes, leaves out every temporary name the store
// writes below the data root, in any directory, and the staging directories of its creates
// with what they hold; a user's file elsewhere with a like name stays in.
TEST(Init, GitignoreCoversTheStoresTemporaryNames) {
  TempDir dir;
  sh_in(dir.path(), "git init -q");
  expect_kelvo(dir.path(), {"init"}, 0, "", "");
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  struct Row {
    std::string path;
    bool ignored;
  };
  const std::vector<Row> rows = {
      {".brelt/labels.tmp.13099-0", true},
      {".brelt/milestones.tmp.7-12", true},
      {".brelt/issues/" + id + "/issue.tmp.13099-0", true},
      {".brelt/issues/" + id + "/comments/" + id + ".tmp.1-3", true},
      {".brelt/prs/" + id + "/patch.tmp.42-1", true},
      {".brelt/prs/" + id + "/reviews/" + id + ".tmp.42-2", true},
      {".brelt/tasks/" + id + ".tmp.5-0", true},
      {".brelt/merges/2026-01-01T00-00-00.000000000Z.tmp.5-1", true},
      {".brelt/releases/v0.tmp.1-0", true},
      {".brelt/releases/v1.2.3.tmp.1-0", true},
      {".brelt/releases/team/tools/v1.tmp.8-4", true},
      {".brelt/wiki/docs/page.tmp.1-0", true},
      {".brelt/." + id + ".123.tmp/issue.md", true},
      {".brelt/." + id + ".123.tmp/issue.tmp.123-0", true},
      {".brelt/." + id + ".tmp/pr.md", true},
      {".brelt/labels.md", false},
      {".brelt/issues/" + id + "/issue.md", false},
      {".brelt/prs/" + id + "/patch.diff", false},
      {".brelt/releases/v0.md", false},
      {".brelt/releases/v1.tmp.md", false},
      {".brelt/wiki/docs/notes.tmp.txt", false},
      {".brelt/wiki/docs/plan.tmp.md", false},
      {"notes.tmp.txt", false},
      {"labels.tmp.13099-0", false},
      {"src/issue.tmp.1-0", false},
      {"sub/.brelt/labels.tmp.1-0", false},
  };
  std::vector<std::string> argv = {"git", "-c", "core.excludesFile=/dev/null", "check-ignore",
                                   "--"};
  std::string want;
  for (const Row& row : rows) {
    dir.write(row.path, "x\n");
    argv.push_back(row.path);
    if (row.ignored) want += row.path + "\n";
  }
  RunSpec spec;
  spec.argv = argv;
  spec.cwd = dir.path().string();
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->out, want);
  EXPECT_EQ(ran->err, "");
  EXPECT_TRUE(ran->status.exited && ran->status.code == 0);
}

TEST(Init, UsageErrorsTouchNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"init", "a", "b"}, "usage: init [dir]\n"},
      {{"init", "-x"}, "usage: unknown flag: -x\n"},
      {{"init", "--force"}, "usage: unknown flag: --force\n"},
      {{"init", "a", "-"}, "usage: unknown flag: -\n"},
      {{"init", "a", "b", "--x"}, "usage: unknown flag: --x\n"},
  };
  for (const auto& [args, err] : cases) {
    TempDir dir;
    expect_kelvo(dir.path(), args, 2, "", err);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// A .gitignore that cannot be read as text is left as it is and the command fails; the rest
// of the skeleton is laid out all the same.
TEST(Init, UnreadableGitignoreIsNeverRewritten) {
  TempDir dir;
  const std::string latin1 = "caf\xe9/\nbuild\n";
  dir.write(".gitignore", latin1);
  expect_kelvo(dir.path(), {"init"}, 1, "", "error: .gitignore: not utf-8\n");
  auto want = fresh_skeleton("");
  want[".gitignore"] = latin1;
  EXPECT_EQ(snapshot(dir.path()), want);

  TempDir other;
  fs::create_directory(other.path() / ".gitignore");
  expect_kelvo(other.path(), {"init"}, 1, "", "error: .gitignore\n");
  EXPECT_TRUE(fs::is_directory(other.path() / ".gitignore"));
  EXPECT_TRUE(other.exists("spec/schema.md"));
}

// What stands in the place of .gitignore is read only when it is a regular file within the
// cap: a device would feed the command without end, a named pipe would stall it.
TEST(Init, GitignoreThatIsNoPlainFileIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "error: .gitignore\n"},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "error: .gitignore\n"},
      {"over the cap", [](const fs::path& p) { std::ofstream(p) << std::string(262145, '#'); },
       "error: .gitignore: file over 256 KiB cap\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.plant(dir.path() / ".gitignore");
    const auto before = fs::symlink_status(dir.path() / ".gitignore").type();
    RunResult r = run_kelvo(dir.path(), {"init"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(fs::symlink_status(dir.path() / ".gitignore").type(), before) << c.name;
    EXPECT_FALSE(dir.exists(".gitignore.tmp")) << c.name;
    EXPECT_EQ(dir.read("spec/schema.md"), source_file("spec/schema.md")) << c.name;
  }
}

// Links planted at the fixed temporary names are removed, never written through; the files
// they point to stay as they were, and every file lands as a plain file.
TEST(Init, LinksAtTheTemporaryNamesAreNeverFollowed) {
  const std::vector<std::string> temps = {".brelt/labels.tmp", ".brelt/milestones.tmp",
                                          ".brelt/ci/ci.tmp", "spec/schema.tmp", ".gitignore.tmp"};
  TempDir victims;
  TempDir dir;
  for (size_t i = 0; i < temps.size(); ++i) {
    const std::string victim = "v" + std::to_string(i);
    victims.write(victim, "precious\n");
    fs::create_directories((dir.path() / temps[i]).parent_path());
    fs::create_symlink(victims.path() / victim, dir.path() / temps[i]);
  }
  // A dangling link as well: following it would create a file outside.
  fs::remove(dir.path() / ".gitignore.tmp");
  fs::create_symlink(victims.path() / "new", dir.path() / ".gitignore.tmp");
  expect_kelvo(dir.path(), {"init"}, 0, "", "");
  EXPECT_EQ(snapshot(dir.path()), fresh_skeleton(""));
  std::map<std::string, std::string> untouched;
  for (size_t i = 0; i < temps.size(); ++i) untouched["v" + std::to_string(i)] = "precious\n";
  EXPECT_EQ(snapshot(victims.path()), untouched);

  TempDir spec_dir;
  fs::create_directories(spec_dir.path() / "spec");
  fs::create_symlink(victims.path() / "v0", spec_dir.path() / "spec/schema.tmp");
  expect_kelvo(spec_dir.path(), {"spec", "--write"}, 0, "", "");
  EXPECT_EQ(snapshot(spec_dir.path()),
            (std::map<std::string, std::string>{
                {"spec/", ""}, {"spec/schema.md", source_file("spec/schema.md")}}));
  EXPECT_EQ(snapshot(victims.path()), untouched);
}

// Many inits and spec writes in one directory at once: none fails, and the skeleton is the
// one a single init lays out.
TEST(Init, ConcurrentRunsDoNotFailEachOther) {
  TempDir dir;
  const int runners = 16, each = 5;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(runners);
  for (int t = 0; t < runners; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        std::vector<std::string> args = {"init"};
        if (t % 4 == 3) args = {"spec", "--write"};
        RunResult r = run_kelvo(dir.path(), args);
        if (r.code != 0 || !r.err.empty()) failures[t] += r.err;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < runners; ++t) EXPECT_EQ(failures[t], "") << "runner " << t;
  EXPECT_EQ(snapshot(dir.path()), fresh_skeleton(""));
}

TEST(Init, WriteFailuresNameTheFileAndARerunCompletes) {
  TempDir dir;
  // Directories in the place of the temporary files make the writes fail.
  fs::create_directories(dir.path() / ".brelt/labels.tmp");
  expect_kelvo(dir.path(), {"init"}, 1, "", "error: labels.md\n");
  EXPECT_TRUE(dir.exists(".brelt/merges"));
  EXPECT_FALSE(dir.exists(".brelt/labels.md"));
  EXPECT_FALSE(dir.exists(".brelt/milestones.md"));
  EXPECT_FALSE(dir.exists(".gitignore"));
  fs::remove(dir.path() / ".brelt/labels.tmp");

  fs::create_directories(dir.path() / ".gitignore.tmp");
  dir.write(".gitignore", "keep\n");
  expect_kelvo(dir.path(), {"init"}, 1, "", "error: .gitignore\n");
  EXPECT_EQ(dir.read(".gitignore"), "keep\n");
  fs::remove(dir.path() / ".gitignore.tmp");

  expect_kelvo(dir.path(), {"init"}, 0, "", "");
  auto want = fresh_skeleton("");
  want[".gitignore"] = "keep\n" + kIgnoreLines;
  EXPECT_EQ(snapshot(dir.path()), want);

  TempDir blocked;
  blocked.write(".brelt", "a file\n");
  expect_kelvo(blocked.path(), {"init"}, 1, "", "error: Not a directory\n");
}

// Inits and spec writes killed at moments spread over the time one takes, each in a new
// repository: git stages nothing of a killed run but files that are whole, and the next run
// lays out the rest.
TEST(Init, KilledRunsLeaveGitNothingToStageButWholeFiles) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> tree;  // what one whole run lays out
  };
  const Case cases[] = {
      {{"init"}, fresh_skeleton("")},
      {{"spec", "--write"}, {{"spec/", ""}, {"spec/schema.md", source_file("spec/schema.md")}}},
  };
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    // The window: the time one whole run takes on this build, spawn included, and a little
    // more.
    TempDir timed;
    const auto t0 = std::chrono::steady_clock::now();
    expect_kelvo(timed.path(), c.args, 0, "", "");
    const auto full =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const int window = static_cast<int>(full + full / 5);
    for (int round = 1; round <= 40; ++round) {
      const int delay = std::uniform_int_distribution<int>(0, window)(rng);
      SCOPED_TRACE(args_label(c.args) + " round " + std::to_string(round) + ", killed after " +
                   std::to_string(delay) + " us");
      TempDir dir;
      sh_in(dir.path(), "git init -q");
      ASSERT_TRUE(kill_after(kelvo_spec(dir.path(), c.args), std::chrono::microseconds(delay)));
      const std::string staged =
          sh_in(dir.path(), "git -c core.excludesFile=/dev/null add -A --dry-run");
      for (const std::string& line : lines_of(staged)) {
        const std::string path = line.substr(5, line.size() - 6);  // add '<path>'
        ASSERT_EQ(line, "add '" + path + "'");
        const auto want = c.tree.find(path);
        if (want == c.tree.end()) {
          ADD_FAILURE() << "git stages " << path;
        } else {
          EXPECT_EQ(dir.read(path), want->second) << "git stages " << path;
        }
      }
      expect_kelvo(dir.path(), c.args, 0, "", "");
      auto tree = snapshot(dir.path());
      std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".git/"); });
      EXPECT_EQ(tree, c.tree);
    }
  }
}

TEST(Spec, PrintsAndWritesTheFormatDocument) {
  const std::string doc = source_file("spec/schema.md");
  ASSERT_EQ(doc.size(), 8176u);
  TempDir dir;
  expect_kelvo(dir.path(), {"spec"}, 0, doc, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  dir.write("spec/schema.md", "stale\n");
  expect_kelvo(dir.path(), {"spec", "--write"}, 0, "", "");
  expect_kelvo(dir.path(), {"spec", "--write", "--write"}, 0, "", "");
  EXPECT_EQ(snapshot(dir.path()),
            (std::map<std::string, std::string>{{"spec/", ""}, {"spec/schema.md", doc}}));

  TempDir blocked;
  fs::create_directories(blocked.path() / "spec/schema.tmp");
  expect_kelvo(blocked.path(), {"spec", "--write"}, 1, "", "error: schema.md\n");
  EXPECT_FALSE(blocked.exists("spec/schema.md"));
}

TEST(Spec, UsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"spec", "--write", "x"}, "usage: spec [--write]\n"},
      {{"spec", "x", "--bogus"}, "usage: spec [--write]\n"},
      {{"spec", "--writ"}, "usage: unknown flag: --writ\n"},
      {{"spec", "--write", "-"}, "usage: unknown flag: -\n"},
      {{"spec", ""}, "usage: spec [--write]\n"},
  };
  for (const auto& [args, err] : cases) {
    TempDir dir;
    expect_kelvo(dir.path(), args, 2, "", err);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(Skill, PrintsTheContract) {
  const std::string contract = source_file("spec/contract.txt");
  ASSERT_EQ(contract.size(), 991u);
  TempDir dir;
  expect_kelvo(dir.path(), {"skill"}, 0, contract, "");
  expect_kelvo(dir.path(), {"--skill"}, 0, contract, "");
  expect_kelvo(dir.path(), {"skill", "now"}, 2, "",
               "usage: skill takes no args (try: kelvo skill -h)\n");
  expect_kelvo(dir.path(), {"skill", ""}, 2, "",
               "usage: skill takes no args (try: kelvo skill -h)\n");
  expect_kelvo(dir.path(), {"skill", "--x", "now"}, 2, "",
               "usage: unknown flag: --x (try: kelvo skill -h)\n");
  expect_kelvo(dir.path(), {"skill", "now", "--x"}, 2, "",
               "usage: skill takes no args (try: kelvo skill -h)\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelvo::e2e
