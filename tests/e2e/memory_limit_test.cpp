// Commands that run out of memory, under a limit on the address space: one error line that
// names the cause and exit code 1, wherever the memory runs out, never an abort.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

// The address sanitizer reserves terabytes of address space at start: no limit that lets it
// start tells anything about the program's own needs.
#define SKIP_WHEN_SANITIZED()                                                         \
  if (kSanitized) {                                                                   \
    GTEST_SKIP() << "the address sanitizer's reservations leave no room for a limit"; \
  }

// Sixty records of each list, each holding a 200 KB text (an issue's body, a task's, a pull
// request's and a run's title, a wiki page's heading), so that loading any list takes several
// times the memory that starting the program does.
void write_heavy_lists(const TempDir& dir) {
  std::string big;
  while (big.size() < 200000) big += "lorem ipsum dolor sit amet ";
  for (int i = 1; i <= 60; ++i) {
    char id[40], ts[40], name[16];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-%012d", i, i);
    std::snprintf(ts, sizeof ts, "2026-01-01T00:00:00.%09dZ", i);
    std::snprintf(name, sizeof name, "r%03d", i);
    const std::string n = std::to_string(i);
    dir.write(std::string(".brelt/issues/") + id + "/issue.md",
              std::string("---\nid: ") + id + "\ntitle: t" + n +
                  "\nstate: open\nlabels: [bug]\nassignees: []\nmilestone: null\ncreated: " + ts +
                  "\nupdated: null\n---\n" + big + "\n");
    dir.write(std::string(".brelt/tasks/") + id + ".md",
              std::string("---\nid: ") + id + "\ntitle: t" + n + " " + big +
                  "\nstatus: todo\ncreated: " + ts + "\n---\n");
    dir.write(std::string(".brelt/prs/") + id + "/pr.md",
              std::string("---\nid: ") + id + "\ntitle: t" + n + " " + big +
                  "\nstate: open\nbase: main\nhead: feat\ncreated: " + ts + "\n---\n");
    dir.write(
        std::string(".brelt/ci/runs/") + name + "/summary.md",
        "---\nrun: " + n + " " + big + "\nverdict: pass\ncreated: " + ts + "\nsteps: []\n---\n");
    dir.write(std::string(".brelt/wiki/") + name + ".md", "# " + n + " " + big + "\n");
  }
}

// Whatever the limit, a list that cannot have the memory it needs fails with one line: the
// list's own error when its loading ran out, the last resort's when the memory ran out
// anywhere else.
TEST(MemoryLimit, AListOutOfMemoryFailsWithOneLine) {
  SKIP_WHEN_SANITIZED();
  TempDir dir;
  write_heavy_lists(dir);
  struct Case {
    std::vector<std::string> args;
    size_t kib;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"issue", "list", "--json"}, 10240, "error: issue list: out of memory\n"},
      {{"issue", "list", "--json"}, 16384, "error: issue list: out of memory\n"},
      {{"issue", "list", "--json"}, 32768, "error: out of memory\n"},
      {{"task", "list", "--json"}, 10240, "error: task list: out of memory\n"},
      {{"task", "list", "--json"}, 16384, "error: task list: out of memory\n"},
      {{"ci", "list", "--json"}, 10240, "error: ci list: out of memory\n"},
      {{"ci", "list", "--json"}, 16384, "error: ci list: out of memory\n"},
      {{"wiki", "list", "--json"}, 10240, "error: wiki list: out of memory\n"},
      {{"wiki", "list", "--json"}, 16384, "error: wiki list: out of memory\n"},
      {{"pr", "list", "--json"}, 10240, "error: pr: out of memory\n"},
      {{"pr", "list", "--json"}, 16384, "error: pr: out of memory\n"},
      {{"pr", "list", "--json"}, 32768, "error: out of memory\n"},
  };
  for (const auto& c : cases) {
    expect_run(run_limited(dir.path(), c.kib, c.args), 1, "", c.err,
               args_label(c.args) + " " + std::to_string(c.kib) + " KiB");
  }
  // With no limit the same lists load.
  for (const std::string list : {"issue", "task", "ci", "wiki", "pr"}) {
    const RunResult full = run_kelvo(dir.path(), {list, "list", "--json"});
    EXPECT_EQ(full.code, 0) << list << ": " << full.err;
    EXPECT_GT(full.out.size(), 60u * 200000) << list;
  }
}

// Below what the program needs to start, the dynamic loader refuses it (exit code 127) or
// crashes (SIGSEGV) before any of the program runs; from the first limit where the program
// answers up, every limit gives the version or the one line that names the cause, also where the
// C++ runtime has no memory left to make an exception. Never an abort.
TEST(MemoryLimit, StartingWithTooLittleMemory) {
  SKIP_WHEN_SANITIZED();
  TempDir dir;
  const std::string version = "kelvo 4.20.0\n";
  auto starts = [&](size_t kib) {
    const RunResult r = run_limited(dir.path(), kib, {"-V"});
    return r.code == 0 && r.out == version;
  };
  // The least limit it starts with, to 4 KiB: from there up it always does.
  size_t fails = 0, works = 256 * 1024;
  ASSERT_TRUE(starts(works));
  while (works - fails > 4) {
    const size_t mid = (fails + works) / 2;
    (starts(mid) ? works : fails) = mid;
  }
  bool answered = false;
  for (size_t kib = works > 1024 ? works - 1024 : 0; kib < works + 64; kib += 8) {
    const RunResult r = run_limited(dir.path(), kib, {"-V"});
    const std::string what = std::to_string(kib) + " KiB: " + std::to_string(r.code) + " " + r.err;
    if (r.code == 0) {
      EXPECT_EQ(r.out, version) << what;
      EXPECT_EQ(r.err, "") << what;
      answered = true;
    } else if (r.code == 1) {
      EXPECT_EQ(r.err, "error: out of memory\n") << what;
      EXPECT_EQ(r.out, "") << what;
      answered = true;
    } else {
      EXPECT_FALSE(answered) << "the program answered with less memory already; " << what;
      EXPECT_TRUE(r.code == 127 || r.code == 128 + SIGSEGV) << what;
    }
  }
}

// `count` records of a kind, each in the form kelvo writes, numbered by their created times.
void write_many(const TempDir& dir, const std::string& kind, int count) {
  namespace fs = std::filesystem;
  const std::string words = "parser index cache thread merge patch review build config window";
  for (int i = 0; i < count; ++i) {
    char id[40], ts[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
    std::snprintf(ts, sizeof ts, "2024-01-01T%02d:%02d:%02d.%09dZ", i / 3600, i / 60 % 60, i % 60,
                  i);
    fs::path file;
    std::string text;
    if (kind == "issues") {
      fs::create_directories(dir.path() / ".brelt/issues" / id);
      file = dir.path() / ".brelt/issues" / id / "issue.md";
      text = std::string("---\nid: ") + id + "\ntitle: issue " + std::to_string(i) +
             "\nstate: open\nlabels: []\nassignees: []\nmilestone: null\ncreated: " + ts +
             "\nupdated: null\n---\n" + words + "\n";
    } else {
      fs::create_directories(dir.path() / ".brelt/tasks");
      file = dir.path() / ".brelt/tasks" / (std::string(id) + ".md");
      text = std::string("---\nid: ") + id + "\ntitle: task " + std::to_string(i) + " " + words +
             "\nstatus: todo\ncreated: " + ts + "\n---\n" + words + "\n";
    }
    std::ofstream(file, std::ios::binary) << text;
  }
}

// A task list whose loading threads run out of memory while they make the tasks' JSON: the
// JSON library's values, whose destructors allocate, crashed it (a segmentation fault) and so
// did the first read on a new thread, whose thread-local descriptor's destructor could not be
// registered (an abort), about one run in eight between 40 and 70 MiB.
TEST(MemoryLimit, ATaskListOutOfMemoryFailsWithOneLine) {
  SKIP_WHEN_SANITIZED();
  TempDir dir;
  write_many(dir, "tasks", 10000);
  const RunResult full = run_kelvo(dir.path(), {"task", "list", "--json"});
  ASSERT_EQ(full.code, 0) << full.err;
  ASSERT_EQ(lines_of(full.out).size(), 10000u);
  for (size_t mib = 40; mib <= 70; ++mib) {
    for (const bool json : {true, false}) {
      std::vector<std::string> args = {"task", "list"};
      if (json) args.push_back("--json");
      const RunResult r = run_limited(dir.path(), mib * 1024, args);
      const std::string what = args_label(args) + " " + std::to_string(mib) + " MiB";
      if (r.code == 0) {
        if (json) {
          EXPECT_EQ(r.out, full.out) << what;
        }
        EXPECT_EQ(r.err, "") << what;
        continue;
      }
      EXPECT_EQ(r.code, 1) << what << ": " << r.err;
      EXPECT_TRUE(r.err == "error: task list: out of memory\n" || r.err == "error: out of memory\n")
          << what << ": " << r.err;
    }
  }
}

// The issue numbering running out of memory: the error names the cause, where it said "io
// error", and a create that fails after its issue was written names the issue it made, where it
// failed as if nothing had been.
TEST(MemoryLimit, NumberingOutOfMemoryNamesTheCauseAndWhatLanded) {
  SKIP_WHEN_SANITIZED();
  namespace fs = std::filesystem;
  TempDir dir;
  // Enough issues that numbering them takes about a MiB more than starting the program: the
  // limits below run out there, few other places.
  write_many(dir, "issues", 6000);
  auto issue_dirs = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/issues")) {
      names.insert(e.path().filename().string());
    }
    return names;
  };
  const std::vector<std::vector<std::string>> commands = {
      {"issue", "view", "5"},
      {"issue", "comment", "7", "--body", "seen"},
      {"issue", "close", "9"},
      {"issue", "create", "--title", "made"},
  };
  size_t failed = 0;
  for (size_t kib = 7 * 1024; kib <= 9 * 1024; kib += 256) {
    for (const auto& args : commands) {
      const std::set<std::string> before = issue_dirs();
      const RunResult r = run_limited(dir.path(), kib, args);
      const std::string what = args_label(args) + " " + std::to_string(kib) + " KiB";
      if (r.code == 0) continue;
      ++failed;
      EXPECT_EQ(r.code, 1) << what << ": " << r.err;
      std::string made;
      for (const std::string& name : issue_dirs()) {
        if (!before.count(name)) made = name;
      }
      // A cause that ran out on the loading threads is the numbering's, elsewhere the last
      // resort's; either way nothing else.
      const bool ours = r.err.starts_with("error: issues: out of memory");
      EXPECT_TRUE(ours || r.err.starts_with("error: out of memory")) << what << ": " << r.err;
      const std::string cause = ours ? "error: issues: out of memory" : "error: out of memory";
      if (!made.empty()) {
        EXPECT_EQ(r.err, cause + "; issue " + made + " was created\n") << what;
      } else if (args[1] != "close" && args[1] != "comment") {
        EXPECT_EQ(r.err, cause + "\n") << what;
      }
    }
  }
  // The limits reach below what numbering the issues takes.
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace kelvo::e2e
