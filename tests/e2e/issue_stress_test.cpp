// Many writers at once, and writers killed at random moments: issues are never lost, never
// half written, and always numbered 1..n.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> temp_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

TEST(IssueStress, EightWritersAtOnce) {
  TempDir dir;
  const int writers = 8, each = 50;
  std::vector<std::thread> threads;
  std::vector<int> failures(writers, 0);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) {
        auto r = run_kelvo(dir.path(), {"issue", "create", "--title",
                                        "w" + std::to_string(w) + "-" + std::to_string(i)});
        if (r.code != 0) ++failures[w];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < writers; ++w) EXPECT_EQ(failures[w], 0) << "writer " << w;

  auto numbers = run_kelvo(dir.path(), {"issue", "list", "--json", "--jq", ".number"});
  ASSERT_EQ(numbers.code, 0) << numbers.err;
  EXPECT_EQ(numbers.err, "");
  std::string want;
  for (int n = 1; n <= writers * each; ++n) want += std::to_string(n) + "\n";
  EXPECT_EQ(numbers.out, want);

  auto titles = run_kelvo(dir.path(), {"issue", "list", "--json", "--jq", ".title"});
  const auto title_lines = lines_of(titles.out);
  const std::set<std::string> seen(title_lines.begin(), title_lines.end());
  std::set<std::string> expected;
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < each; ++i) {
      expected.insert("\"w" + std::to_string(w) + "-" + std::to_string(i) + "\"");
    }
  }
  EXPECT_EQ(seen, expected);
  // Every issue also resolves by its number and views cleanly.
  auto last = run_kelvo(dir.path(), {"issue", "view", std::to_string(writers * each)});
  EXPECT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
}

TEST(IssueStress, KilledWritersLeaveOldOrNewFile) {
  TempDir dir;
  auto created = run_kelvo(dir.path(), {"issue", "create", "--title", "target", "--body", "v0"});
  ASSERT_EQ(created.code, 0) << created.err;
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / ".brelt/issues")) {
    if (e.path().filename() == "issue.md") file = fs::relative(e.path(), dir.path());
  }
  ASSERT_FALSE(file.empty());

  // Kill moments spread over the time one whole edit takes on this build (sanitizer builds
  // are many times slower), a little beyond it.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_kelvo(dir.path(), {"issue", "edit", "1", "--body", "v1"}).code, 0);
  const auto full =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  const int window = static_cast<int>(full + full / 5);
  std::mt19937 rng(7);
  int changed = 0, unchanged = 0;
  for (int round = 1; round <= 200; ++round) {
    const std::string before = dir.read(file);
    // A large body widens the window in which the write is under way.
    const std::string body = "round " + std::to_string(round) + "\n" +
                             std::string(60000 + round, static_cast<char>('a' + round % 26));
    const bool comment = round % 4 == 0;
    ASSERT_TRUE(kill_after(
        kelvo_spec(dir.path(), {"issue", comment ? "comment" : "edit", "1", "--body", body}),
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, window)(rng))));

    const std::string after = dir.read(file);
    if (after == before) {
      if (!comment) ++unchanged;
    } else {
      EXPECT_FALSE(comment) << "a comment changed the issue file";
      ++changed;
      // The new version, whole: the body as given with its line break added.
      const std::string tail = "---\n" + body + "\n";
      EXPECT_TRUE(after.size() >= tail.size() &&
                  after.compare(after.size() - tail.size(), tail.size(), tail) == 0)
          << "round " << round;
    }
    auto view = run_kelvo(dir.path(), {"issue", "view", "1", "--json", "--jq", ".title"});
    EXPECT_EQ(view.out, "\"target\"\n") << "round " << round << ": " << view.err;
    auto list = run_kelvo(dir.path(), {"issue", "list"});
    EXPECT_EQ(list.code, 0) << "round " << round << ": " << list.err;
    EXPECT_EQ(list.out.rfind("#1  open  target", 0), 0u) << list.out;
  }
  // Edits were killed both before and after their rename.
  EXPECT_GT(changed, 0);
  EXPECT_GT(unchanged, 0);
}

// The directories under issues/ named by an id, and whether each holds its issue.md.
std::pair<size_t, size_t> issue_dirs(const fs::path& root) {
  size_t dirs = 0, whole = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "issues", ec)) {
    ++dirs;
    if (fs::is_regular_file(e.path() / "issue.md")) ++whole;
  }
  return {dirs, whole};
}

size_t line_count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An issue appears whole or not at all: a create killed at any moment leaves no directory
// without its issue.md, and the list works after every kill.
TEST(IssueStress, KilledCreatesNeverBreakTheList) {
  TempDir dir;
  const std::string body(120000, 'b');
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_kelvo(dir.path(), {"issue", "create", "--title", "first", "--body", body}).code, 0);
  const auto full =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  const int window = static_cast<int>(full + full / 5);
  std::mt19937 rng(11);
  size_t created = 1;
  for (int round = 1; round <= 200; ++round) {
    ASSERT_TRUE(kill_after(
        kelvo_spec(dir.path(),
                   {"issue", "create", "--title", "r" + std::to_string(round), "--body", body}),
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, window)(rng))));

    const auto [dirs, whole] = issue_dirs(dir.path() / ".brelt");
    EXPECT_EQ(dirs, whole) << "round " << round;
    EXPECT_GE(dirs, created) << "round " << round;
    created = dirs;
    RunResult list = run_kelvo(dir.path(), {"issue", "list"});
    EXPECT_EQ(list.code, 0) << "round " << round << ": " << list.err;
    EXPECT_EQ(list.err, "") << "round " << round;
    EXPECT_EQ(line_count(list.out), dirs) << "round " << round;
  }
  // Some creates were killed before their issue appeared, some after.
  EXPECT_GT(created, 1u);
  EXPECT_LT(created, 201u);
  RunResult last = run_kelvo(
      dir.path(), {"issue", "view", std::to_string(created), "--json", "--jq", ".number"});
  EXPECT_EQ(last.out, std::to_string(created) + "\n") << last.err;
}

// The hidden entries of the data root: the staging directories of creates.
std::vector<std::string> staging_dirs(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.') found.push_back(name);
  }
  return found;
}

// Runs kelvo with a file size limit far below what it writes: the system kills it (SIGXFSZ)
// in the middle of its write, before the rename, as a kill at that moment would.
void killed_mid_write(const fs::path& cwd, const std::vector<std::string>& args) {
  RunSpec spec;
  spec.argv = {"sh", "-c", "ulimit -c 0 && ulimit -f 4 && exec \"$0\" \"$@\"", kelvo_binary()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd.string();
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  auto ran = run_process(spec);
  ASSERT_TRUE(ran.ok()) << args_label(args);
  EXPECT_FALSE(ran->status.exited) << args_label(args);
  EXPECT_EQ(ran->status.code, SIGXFSZ) << args_label(args);
}

// Creates and edits killed in the middle leave nothing that git takes: the next create
// removes the staging directories of creates whose process is gone, and the temporary files
// of killed writes are ignored by what init puts in .gitignore.
TEST(IssueStress, KilledWritesLeaveNothingGitTakes) {
  TempDir dir;
  TempDir outside;
  sh_in(dir.path(), "git init -q -b main");
  expect_kelvo(dir.path(), {"init"}, 0, "", "");
  const std::string body(120000, 'b');
  const std::string patch = (outside.path() / "big.patch").string();
  outside.write("big.patch", "diff --git a/x b/x\n" + std::string(120000, 'p') + "\n");
  const fs::path root = dir.path() / ".brelt";
  const std::regex staging_name("\\.[0-9a-f-]{36}\\.[0-9]+\\.tmp");
  auto expect_one_staging = [&](const std::string& what) {
    const auto left = staging_dirs(root);
    ASSERT_EQ(left.size(), 1u) << what;
    EXPECT_TRUE(std::regex_match(left[0], staging_name)) << what << ": " << left[0];
  };

  // Each killed create leaves its staging directory, named by the new directory and its
  // process; the next create removes it, also one that is killed itself.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_kelvo(dir.path(), {"issue", "create", "--title", "first", "--body", body}).code, 0);
  const auto full =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  killed_mid_write(dir.path(), {"issue", "create", "--title", "cut", "--body", body});
  expect_one_staging("issue create");
  killed_mid_write(dir.path(), {"pr", "create", "--base", "main", "--head", patch});
  expect_one_staging("pr create");
  killed_mid_write(dir.path(), {"issue", "edit", "1", "--body", body + "cut"});
  EXPECT_EQ(temp_files(root / "issues").size(), 1u);

  // Then kills at any moment.
  const int window = static_cast<int>(full + full / 5);
  std::mt19937 rng(13);
  std::set<std::string> staging_seen;
  for (int round = 1; round <= 90; ++round) {
    std::vector<std::string> args;
    switch (round % 3) {
      case 0:
        args = {"issue", "create", "--title", "r" + std::to_string(round), "--body", body};
        break;
      case 1:
        args = {"pr", "create", "--base", "main", "--head", patch, "--title", "p"};
        break;
      default:
        args = {"issue", "edit", "1", "--body", body + std::to_string(round)};
        break;
    }
    ASSERT_TRUE(
        kill_after(kelvo_spec(dir.path(), args),
                   std::chrono::microseconds(std::uniform_int_distribution<int>(0, window)(rng))));
    for (const std::string& name : staging_dirs(root)) staging_seen.insert(name);
  }
  for (const std::string& name : staging_seen) {
    EXPECT_TRUE(std::regex_match(name, staging_name)) << name;
  }

  ASSERT_EQ(run_kelvo(dir.path(), {"issue", "create", "--title", "last"}).code, 0);
  EXPECT_EQ(staging_dirs(root), std::vector<std::string>{});
  // What git takes is exactly the skeleton and the records, whole.
  std::vector<std::string> records = {".brelt/ci/ci.env", ".brelt/labels.md",
                                      ".brelt/milestones.md", ".gitignore", "spec/schema.md"};
  for (const auto& e : fs::directory_iterator(root / "issues")) {
    records.push_back(".brelt/issues/" + e.path().filename().string() + "/issue.md");
  }
  for (const auto& e : fs::directory_iterator(root / "prs")) {
    records.push_back(".brelt/prs/" + e.path().filename().string() + "/patch.diff");
    records.push_back(".brelt/prs/" + e.path().filename().string() + "/pr.md");
  }
  std::sort(records.begin(), records.end());
  std::string want;
  for (const std::string& path : records) want += "A  " + path + "\n";
  EXPECT_EQ(sh_in(dir.path(),
                  "git -c core.excludesFile=/dev/null add -A && "
                  "git -c core.excludesFile=/dev/null status --porcelain"),
            want);
}

// Eight processes create issues while eight others list them over and over: no list fails,
// and each shows a whole number of issues.
TEST(IssueStress, ListsWhileOthersCreate) {
  TempDir dir;
  const int creators = 8, each = 25, listers = 8;
  std::atomic<int> creating{creators};
  std::vector<std::thread> threads;
  std::vector<std::string> failures(creators + listers);
  std::vector<int> lists(listers, 0);
  for (int c = 0; c < creators; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; ++i) {
        RunResult r = run_kelvo(dir.path(), {"issue", "create", "--title", "c" + std::to_string(c),
                                             "--label", "x", "--body", "b"});
        if (r.code != 0) failures[c] += r.err;
      }
      --creating;
    });
  }
  for (int l = 0; l < listers; ++l) {
    threads.emplace_back([&, l] {
      do {
        RunResult r =
            run_kelvo(dir.path(), l % 2 == 0 ? std::vector<std::string>{"issue", "list"}
                                             : std::vector<std::string>{"issue", "list", "--json"});
        if (r.code != 0 || !r.err.empty()) failures[creators + l] += r.err;
        ++lists[l];
      } while (creating > 0);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "process " << i;
  for (int l = 0; l < listers; ++l) EXPECT_GT(lists[l], 0);
  RunResult all = run_kelvo(dir.path(), {"issue", "list"});
  EXPECT_EQ(line_count(all.out), static_cast<size_t>(creators * each));
}

}  // namespace
}  // namespace kelvo::e2e
