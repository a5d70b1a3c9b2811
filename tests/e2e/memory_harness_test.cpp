// Memory mode of the crash harness: every command that reads the store, run over a store of
// thousands of records under a seeded sweep of limits on its address space. Whatever the
// limit, a command answers as it does with no limit, or fails with exit code 1 and one line
// that names the cause, "out of memory"; never a signal, an abort or another cause's words,
// and never a failure after which the record it was making is there unannounced.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "harness.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// The store's size: enough records of each kind that its list and numbering load on every
// loading thread they may start (a thread starts per full batch, or per few hundred records),
// and no more: each file more is one more to make and remove, each record more slows every
// one of the thousand runs.
constexpr int kIssues = 2000;
constexpr int kTasks = 2000;
constexpr int kPrs = 600;
constexpr int kRuns = 600;
constexpr int kPages = 600;
constexpr int kReleases = 300;
constexpr int kLabels = 300;
// The pull requests the table reads a patch of; the others need none to be listed.
constexpr int kPrsWithPatch = 16;

std::string fixture_id(int kind, int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012x", i, kind, kind, kind, i);
  return id;
}

// Distinct created times in record order, so that record i has number i + 1.
std::string fixture_time(int year, int i) {
  char ts[40];
  std::snprintf(ts, sizeof ts, "%04d-01-%02dT%02d:%02d:%02d.%09dZ", year, 1 + i / 86400,
                i / 3600 % 24, i / 60 % 60, i % 60, i);
  return ts;
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

struct Fixture {
  TempDir dir;
  fs::path store;
  std::string task_id;
  std::string run;
  std::string page;
  std::string release;
  std::string commented_issue;  // the id of the issue the table comments on
};

// The store written file by file in the form kelvo writes, a few seconds at most.
void build_store(Fixture& fx) {
  sh_in(fx.dir.path(), "git init -q");
  const RunResult init = run_kelvo(fx.dir.path(), {"init"});
  ASSERT_EQ(init.code, 0) << init.err;
  const fs::path b = fx.dir.path() / ".brelt";
  fx.store = b;
  const std::string words = "parser index cache thread merge patch review build config window ";
  for (int i = 0; i < kIssues; ++i) {
    const std::string id = fixture_id(1, i);
    fs::create_directory(b / "issues" / id);
    put(b / "issues" / id / "issue.md",
        "---\nid: " + id + "\ntitle: issue " + std::to_string(i) +
            " of the store\nstate: open\nlabels: [bug]\nassignees: [ann]\nmilestone: null\n"
            "created: " +
            fixture_time(2024, i) + "\nupdated: null\n---\n" + words + words + "\n");
  }
  fx.commented_issue = fixture_id(1, 22);
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = fixture_id(2, i);
    put(b / "tasks" / (id + ".md"),
        "---\nid: " + id + "\ntitle: task " + std::to_string(i) + " " + words +
            "\nstatus: todo\ncreated: " + fixture_time(2024, i) + "\n---\n" + words + "\n");
  }
  fx.task_id = fixture_id(2, 5);
  for (int i = 0; i < kPrs; ++i) {
    const std::string id = fixture_id(3, i);
    fs::create_directories(b / "prs" / id);
    put(b / "prs" / id / "pr.md", "---\nid: " + id + "\ntitle: pull request " + std::to_string(i) +
                                      "\nstate: open\nbase: main\nhead: feat\ndraft: false\n"
                                      "issues: []\nci: null\ncreated: " +
                                      fixture_time(2024, i) + "\nupdated: null\n---\n" + words +
                                      "\n");
    if (i < kPrsWithPatch) {
      put(b / "prs" / id / "patch.diff",
          "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-old\n+new\n");
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    std::string name = fixture_time(2025, i);
    std::replace(name.begin(), name.end(), ':', '-');
    const fs::path d = b / "ci" / "runs" / name;
    fs::create_directories(d);
    put(d / "summary.md", "---\nrun: " + name +
                              "\nverdict: pass\ncreated: " + fixture_time(2025, i) +
                              "\nsteps:\n  - name: 10_build.sh\n    exit: 0\n"
                              "    duration_ms: 12\n---\npass.\n");
    // Only the run the table reads has its step's log: every file more is one more to remove.
    if (i == kRuns / 2) {
      fs::create_directories(d / "steps");
      put(d / "steps" / "10_build.sh.log", "10_build.sh: ok\n");
    }
    if (i == kRuns / 2) fx.run = name;
  }
  fs::create_directories(b / "wiki" / "guides");
  for (int i = 0; i < kPages; ++i) {
    const std::string name = (i % 2 ? "guides/page-" : "page-") + std::to_string(i) + ".md";
    put(b / "wiki" / name, "# Page " + std::to_string(i) + "\n\n" + words + words + "\n");
    if (i == 7) fx.page = name;
  }
  for (int i = 0; i < kReleases; ++i) {
    const std::string version = "v" + std::to_string(i / 100) + "." + std::to_string(i % 100);
    put(b / "releases" / (version + ".md"),
        "---\nversion: " + version + "\ntitle: Release " + std::to_string(i) +
            "\ncreated: " + fixture_time(2023, i) + "\nsha: abc1234\n---\n" + words + "\n");
    if (i == 42) fx.release = version;
  }
  std::string labels, milestones;
  for (int i = 0; i < kLabels; ++i) {
    labels +=
        "- name: label-" + std::to_string(i) + "\n  color: red\n  description: \"" + words + "\"\n";
    milestones += "- name: m" + std::to_string(i) + "\n  state: open\n  due: 2026-01-01\n";
  }
  put(b / "labels.md", labels);
  put(b / "milestones.md", milestones);
  put(fx.dir.path() / "mem.patch",
      "diff --git a/g.txt b/g.txt\n--- a/g.txt\n+++ b/g.txt\n@@ -1 +1 @@\n-a\n+b\n");
}

// Limits drawn in a list's threads' zone, where a loading thread runs out while the others
// go on and each unwinds what it built: a fault there shows in one run of twenty or so, so a
// list that builds a JSON text per record gets the most, one that builds lines fewer.
constexpr size_t kJsonZone = 96;
constexpr size_t kTextZone = 8;
constexpr size_t kZoneRunners = 4;

// One command of memory mode. "{n}" in an argument stands for a number new on every run, for
// a create whose name must not be taken yet. When `made` is set, the command makes one entry
// there: after a failure, any entry that appeared must be named in the error. `zone` limits
// are drawn in the threads' zone of a list that loads on threads (one that makes nothing).
struct Reading {
  std::vector<std::string> args;
  std::string stdin_data = {};
  fs::path made = {};
  size_t zone = 0;
};

std::vector<Reading> reading_table(const Fixture& fx) {
  const fs::path b = fx.store;
  return {
      {{"issue", "create", "--title", "made {n}"}, "", b / "issues"},
      {{"issue", "list"}, "", {}, kTextZone},
      {{"issue", "list", "--json"}, "", {}, kJsonZone},
      {{"issue", "view", "17"}},
      {{"issue", "view", "17", "--json"}},
      {{"issue", "comment", "23", "--body", "seen {n}"},
       "",
       b / "issues" / fx.commented_issue / "comments"},
      {{"issue", "close", "31"}},
      {{"issue", "reopen", "31"}},
      {{"issue", "assign", "41", "--assignee", "bo"}},
      {{"issue", "label", "43", "--label", "l{n}"}},
      {{"issue", "edit", "47", "--title", "edited {n}"}},
      {{"pr", "create", "--base", "main", "--head", "mem.patch"}, "", b / "prs"},
      {{"pr", "create", "--base", "main", "--head", "mem.patch", "--json"}, "", b / "prs"},
      {{"pr", "diff", "7"}},
      {{"pr", "review", "8", "--body", "fine {n}"}},
      {{"pr", "comment", "9", "--body", "note {n}"}},
      {{"pr", "close", "10"}},
      {{"pr", "list"}, "", {}, kTextZone},
      {{"pr", "list", "--json"}, "", {}, kJsonZone},
      {{"task", "create", "--title", "made {n}"}, "", b / "tasks"},
      {{"task", "list"}, "", {}, kTextZone},
      {{"task", "list", "--json"}, "", {}, kJsonZone},
      {{"task", "move", fx.task_id, "doing"}},
      {{"task", "done", fx.task_id}},
      {{"label", "list"}},
      {{"label", "list", "--json"}},
      {{"label", "create", "made-{n}"}},
      {{"label", "edit", "label-3", "--description", "d{n}"}},
      {{"milestone", "list"}},
      {{"milestone", "list", "--json"}},
      {{"milestone", "create", "made-{n}"}},
      {{"milestone", "edit", "m3", "--state", "open"}},
      {{"ci", "list"}, "", {}, kTextZone},
      {{"ci", "list", "--json"}, "", {}, kJsonZone},
      {{"ci", "view", fx.run}},
      {{"ci", "log", fx.run}},
      {{"ci", "cancel"}},
      {{"wiki", "list"}, "", {}, kTextZone},
      {{"wiki", "list", "--json"}, "", {}, kJsonZone},
      {{"wiki", "get", fx.page}},
      {{"wiki", "put", "made/{n}.md"}, "# Made\n\ntext\n"},
      {{"release", "list"}, "", {}, kTextZone},
      {{"release", "list", "--json"}, "", {}, kJsonZone},
      {{"release", "view", fx.release}},
  };
}

// The verbs memory mode leaves out, each with why: what they do under a limit is not theirs
// to tell.
struct Left {
  std::string_view command;
  std::string_view verb;  // empty for a command without verbs
  std::string_view why;
};
constexpr std::string_view kChildren =
    "hands its work to git and the user's scripts, children that inherit the limit and fail "
    "in their own words";
const Left kLeftOut[] = {
    {"pr", "merge", kChildren},
    {"ci", "run", kChildren},
    {"ci", "rerun", kChildren},
    {"release", "create", kChildren},
    {"release", "install", kChildren},
    {"merge", "", kChildren},
    {"init", "", "makes the store and reads no record of it"},
    {"skill", "", "prints a text compiled in and reads nothing of the store"},
    {"spec", "", "prints texts compiled in and reads nothing of the store"},
};

std::string verb_of(const Reading& r) { return r.args.size() > 1 ? r.args[1] : std::string(); }

// Every verb of the routing table is in memory mode's table or left out with a reason, and
// neither names a verb the routing table does not have: a command added later cannot go
// uncovered.
void check_coverage(const std::vector<Reading>& table) {
  std::set<std::pair<std::string, std::string>> routed;
  for (const CommandRoute& c : command_routes()) {
    if (c.verbs.empty()) routed.emplace(std::string(c.name), "");
    for (const VerbRoute& v : c.verbs) routed.emplace(std::string(c.name), std::string(v.name));
  }
  std::set<std::pair<std::string, std::string>> covered;
  for (const Reading& r : table) covered.emplace(r.args[0], verb_of(r));
  for (const Left& l : kLeftOut) {
    const std::pair<std::string, std::string> key(l.command, l.verb);
    EXPECT_TRUE(routed.count(key)) << "left out, but no such verb: " << l.command << " " << l.verb;
    EXPECT_FALSE(covered.count(key)) << "both run and left out: " << l.command << " " << l.verb;
    covered.insert(key);
  }
  for (const auto& [command, verb] : routed) {
    EXPECT_TRUE(covered.count({command, verb}))
        << "memory mode neither runs nor leaves out (with a reason) the verb: " << command << " "
        << verb;
  }
  for (const Reading& r : table) {
    EXPECT_TRUE(routed.count({r.args[0], verb_of(r)})) << "no such verb: " << args_label(r.args);
  }
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t harness_seed() {
  if (const char* s = std::getenv("KELVO_HARNESS_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

constexpr size_t kMiB = 1024;  // in KiB, as the limits are
// Limits drawn anywhere from the least the program starts with to a little above the least
// at which the command answers as with none.
constexpr size_t kAnywhere = 4;

class Sweep {
 public:
  Sweep(const Fixture& fx, uint64_t seed) : fx_(fx), seed_(seed), rng_(seed) {}

  // The least limit the program starts with and answers its version: below it the dynamic
  // loader fails before any of the program runs.
  size_t find_floor() {
    size_t fails = 0, works = 256 * kMiB;
    auto starts = [&](size_t kib) { return run_limited(fx_.dir.path(), kib, {"-V"}).code == 0; };
    if (!starts(works)) return 0;
    while (works - fails > 64) {
      const size_t mid = (fails + works) / 2;
      (starts(mid) ? works : fails) = mid;
    }
    return works;
  }

  void run_command(const Reading& r, size_t floor) {
    const auto started = std::chrono::steady_clock::now();
    const RunResult base = run(r, 0);
    if (base.code != 0 && base.code != 1) {
      ADD_FAILURE() << args_label(r.args) << " with no limit: exit " << base.code << "\n"
                    << base.err;
      return;
    }
    // About the least limit at which it answers as with none, to an eighth: the limits drawn
    // lie below it, where the memory runs out somewhere, and a little above. Loading threads
    // reserve much address space, so a list may run out far above what it uses; past 256 MiB
    // the range ends all the same.
    size_t low = floor, high = 256 * kMiB;
    if (check(r, high, base)) {
      while (high - low > std::max<size_t>(512, high / 8)) {
        const size_t mid = (low + high) / 2;
        (check(r, mid, base) ? high : low) = mid;
      }
    }
    const size_t top = high + high / 8;
    std::uniform_int_distribution<size_t> pick(floor, top);
    for (size_t i = 0; i < kAnywhere; ++i) check(r, pick(rng_), base);
    // Each loading thread takes a stack of 8 MiB and an arena of its own if it can, so with a
    // limit from about 3 to 10 MiB a thread above the floor some threads start and others do
    // not, and which runs out first changes from run to run: the zone is there, whatever
    // answer the bisection above found (a list may run out far higher when every thread got
    // its arena, or answer lower when none started).
    const size_t zone_low = floor + threads_ * 3 * kMiB;
    const size_t zone_top = floor + threads_ * 10 * kMiB;
    std::uniform_int_distribution<size_t> in_zone(zone_low, zone_top);
    std::vector<size_t> zone(r.zone);
    for (size_t& kib : zone) kib = in_zone(rng_);
    // A list reads and makes nothing, so its zone's runs go side by side, a few at a time: a
    // fault there shows in one run of twenty or so, and it takes many runs to show it surely.
    std::atomic<size_t> next = 0;
    {
      std::vector<std::jthread> runners;
      for (size_t i = 0; i < kZoneRunners; ++i) {
        runners.emplace_back([&] {
          for (size_t at = next++; at < zone.size(); at = next++) check(r, zone[at], base);
        });
      }
    }
    ranges_ += args_label(r.args) + " " + std::to_string(floor) + "-" + std::to_string(top) +
               " KiB x" + std::to_string(kAnywhere);
    if (r.zone != 0) {
      ranges_ += ", " + std::to_string(zone_low) + "-" + std::to_string(zone_top) + " KiB x" +
                 std::to_string(r.zone);
    }
    ranges_ += ", " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count()) +
               " ms\n";
  }

  size_t limits() const { return limits_; }
  const std::string& ranges() const { return ranges_; }

 private:
  // `kib` 0: no limit.
  RunResult run(const Reading& r, size_t kib) {
    std::vector<std::string> args = r.args;
    for (std::string& a : args) {
      if (const size_t at = a.find("{n}"); at != std::string::npos) {
        a.replace(at, 3, std::to_string(++counter_));
      }
    }
    if (kib == 0) {
      RunOptions opts;
      opts.stdin_data = r.stdin_data;
      return run_kelvo(fx_.dir.path(), args, opts);
    }
    return run_limited(fx_.dir.path(), kib, args, r.stdin_data);
  }

  static bool same_answer(const RunResult& a, const RunResult& base) {
    return a.code == base.code && a.err == base.err;
  }

  static bool names_out_of_memory(const std::string& err) {
    return err.starts_with("error: ") && err.find("out of memory") != std::string::npos &&
           err.find('\n') == err.size() - 1;
  }

  // Runs the command under `kib` and checks the invariant; whether it answered as with none.
  bool check(const Reading& r, size_t kib, const RunResult& base) {
    const std::vector<std::string> before =
        r.made.empty() ? std::vector<std::string>() : entries_of(r.made);
    const RunResult got = run(r, kib);
    std::string broken;
    if (got.code != 0 && got.code != 1) {
      broken = got.code > 128 ? "ended by signal " + std::to_string(got.code - 128)
                              : "exit code " + std::to_string(got.code);
    } else if (!same_answer(got, base) && !(got.code == 1 && names_out_of_memory(got.err))) {
      broken = "neither the answer with no limit nor one line naming \"out of memory\"";
    } else if (got.code != 0 && !r.made.empty()) {
      for (const std::string& name : entries_of(r.made)) {
        if (std::binary_search(before.begin(), before.end(), name)) continue;
        const std::string id = name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
        if (got.err.find(id) == std::string::npos) {
          broken =
              "failed, yet " + (r.made / name).string() + " was made and the error names it not";
        }
      }
    }
    ++limits_;
    if (broken.empty()) return same_answer(got, base);
    ADD_FAILURE() << "memory mode: seed " << seed_ << ", command " << args_label(r.args)
                  << ", limit " << kib << " KiB: " << broken << "\n  exit " << got.code
                  << ", stderr: " << got.err << "  with no limit: exit " << base.code
                  << ", stderr: " << base.err;
    return false;
  }

  const Fixture& fx_;
  // The loading threads a list may start: as many as the machine runs at once, at most 8.
  const size_t threads_ = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  uint64_t seed_;
  std::mt19937_64 rng_;
  std::atomic<uint64_t> counter_ = 0;
  std::atomic<size_t> limits_ = 0;
  std::string ranges_;
};

TEST(MemoryHarness, EveryReadingCommandUnderASweepOfLimits) {
  Fixture fx;
  const std::vector<Reading> table = reading_table(fx);
  check_coverage(table);
  if (kSanitized) {
    GTEST_SKIP() << "the address sanitizer's reservations leave no room for a limit";
  }
  const uint64_t seed = harness_seed();
  std::cout << "memory mode seed " << seed << " (replay: KELVO_HARNESS_SEED=" << seed << ")\n";
  const auto started = std::chrono::steady_clock::now();
  build_store(fx);
  std::cout << "store built in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  const std::vector<Reading> filled = reading_table(fx);
  Sweep sweep(fx, seed);
  const size_t floor = sweep.find_floor();
  ASSERT_GT(floor, 0u) << "kelvo -V does not start with 256 MiB";
  for (const Reading& r : filled) sweep.run_command(r, floor);
  std::cout << "memory mode: " << filled.size() << " commands, " << sweep.limits()
            << " limits from " << floor << " KiB\n"
            << sweep.ranges();
}

}  // namespace
}  // namespace kelvo::e2e
