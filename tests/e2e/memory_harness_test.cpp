// Memory mode of the crash harness: every command that reads the store, run over a store of
// thousands of records, and every command that hands its work to children (git, step and build
// scripts, the installer), run in a fresh copy of its project, under a seeded sweep of limits
// on its address space. Whatever the limit, a command answers as it does with no limit, or
// fails with exit code 1 and one line that names the cause, "out of memory"; never a signal,
// an abort or another cause's words, never a failure after which the record it was making is
// there unannounced, and never success with another answer or another store.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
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
const Left kLeftOut[] = {
    {"init", "", "makes the store and reads no record of it"},
    {"skill", "", "prints a text compiled in and reads nothing of the store"},
    {"spec", "", "prints texts compiled in and reads nothing of the store"},
};

// The command and verb a run names; a command without verbs takes its words as arguments.
std::pair<std::string, std::string> verb_key(const std::vector<std::string>& args) {
  for (const CommandRoute& c : command_routes()) {
    if (c.name == args[0] && c.verbs.empty()) return {args[0], ""};
  }
  return {args[0], args.size() > 1 ? args[1] : std::string()};
}

// Every verb of the routing table is run by memory mode or left out with a reason, and no
// command it names is one the routing table does not have: a command added later cannot go
// uncovered.
void check_coverage(const std::vector<std::vector<std::string>>& run) {
  std::set<std::pair<std::string, std::string>> routed;
  for (const CommandRoute& c : command_routes()) {
    if (c.verbs.empty()) routed.emplace(std::string(c.name), "");
    for (const VerbRoute& v : c.verbs) routed.emplace(std::string(c.name), std::string(v.name));
  }
  std::set<std::pair<std::string, std::string>> covered;
  for (const auto& args : run) covered.insert(verb_key(args));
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
  for (const auto& args : run) {
    EXPECT_TRUE(routed.count(verb_key(args))) << "no such verb: " << args_label(args);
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

// The milliseconds since `started`, as the figures print them.
std::string ms_since(std::chrono::steady_clock::time_point started) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count());
}

// The least limit the program starts with and answers its version: below it the dynamic
// loader fails before any of the program runs.
size_t find_floor(const fs::path& cwd) {
  size_t fails = 0, works = 256 * kMiB;
  auto starts = [&](size_t kib) { return run_limited(cwd, kib, {"-V"}).code == 0; };
  if (!starts(works)) return 0;
  while (works - fails > 64) {
    const size_t mid = (fails + works) / 2;
    (starts(mid) ? works : fails) = mid;
  }
  return works;
}

// About the least limit from `floor` up at which `answers` says the command answers as with no
// limit, to an eighth; 256 MiB when it does not even there. Every limit tried is a check.
size_t least_answering(size_t floor, const std::function<bool(size_t)>& answers) {
  size_t low = floor, high = 256 * kMiB;
  if (answers(high)) {
    while (high - low > std::max<size_t>(512, high / 8)) {
      const size_t mid = (low + high) / 2;
      (answers(mid) ? high : low) = mid;
    }
  }
  return high;
}

bool names_out_of_memory(const std::string& err) {
  return err.starts_with("error: ") && err.find("out of memory") != std::string::npos &&
         err.find('\n') == err.size() - 1;
}

class Sweep {
 public:
  Sweep(const Fixture& fx, uint64_t seed) : fx_(fx), seed_(seed), rng_(seed) {}

  void run_command(const Reading& r, size_t floor) {
    const auto started = std::chrono::steady_clock::now();
    const RunResult base = run(r, 0);
    if (base.code != 0 && base.code != 1) {
      ADD_FAILURE() << args_label(r.args) << " with no limit: exit " << base.code << "\n"
                    << base.err;
      return;
    }
    // The limits drawn lie below the least at which it answers as with none, where the memory
    // runs out somewhere, and a little above. Loading threads reserve much address space, so a
    // list may run out far above what it uses; past 256 MiB the range ends all the same.
    const size_t high = least_answering(floor, [&](size_t kib) { return check(r, kib, base); });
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
    ranges_ += ", " + ms_since(started) + " ms\n";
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
  if (kSanitized) {
    GTEST_SKIP() << "the address sanitizer's reservations leave no room for a limit";
  }
  const uint64_t seed = harness_seed();
  std::cout << "memory mode seed " << seed << " (replay: KELVO_HARNESS_SEED=" << seed << ")\n";
  const auto started = std::chrono::steady_clock::now();
  build_store(fx);
  std::cout << "store built in " << ms_since(started) << " ms\n";
  const std::vector<Reading> filled = reading_table(fx);
  Sweep sweep(fx, seed);
  const size_t floor = find_floor(fx.dir.path());
  ASSERT_GT(floor, 0u) << "kelvo -V does not start with 256 MiB";
  for (const Reading& r : filled) sweep.run_command(r, floor);
  std::cout << "memory mode: " << filled.size() << " commands, " << sweep.limits()
            << " limits from " << floor << " KiB\n"
            << sweep.ranges();
}

// The writing commands: those that hand their work to children that inherit the limit (git,
// the step scripts, the build scripts, the installer), each under a sweep of its own, in a
// fresh copy of its project for every limit, since each writes there.

// The projects they run in, made once. `gate`: a repository whose branch feat changes f.txt,
// an open pull request of it, a step script and a finished run. `release`: a repository whose
// tag v1.0 builds another artifact than its HEAD, with an install.sh and a record of v1.0.
struct Projects {
  TempDir dir;
  fs::path gate = dir.path() / "gate";
  fs::path release = dir.path() / "release";
  std::string pr;   // the open pull request's id
  std::string run;  // the finished run's name
};

void make_repo(const fs::path& at) {
  fs::create_directories(at);
  sh_in(at, "git init -q -b main && git config user.email t@example.com && git config user.name t");
  const RunResult init = run_kelvo(at, {"init"});
  ASSERT_EQ(init.code, 0) << init.err;
}

void make_projects(Projects& p) {
  make_repo(p.gate);
  sh_in(p.gate,
        "printf 'one\\ntwo\\nthree\\n' > f.txt && mkdir -p .brelt/ci/steps && "
        "printf '#!/bin/sh\\necho checked\\n' > .brelt/ci/steps/10_check.sh && "
        "chmod +x .brelt/ci/steps/10_check.sh && git add -A && git commit -qm c1 && "
        "git checkout -qb feat && printf 'one\\nTWO\\nthree\\n' > f.txt && "
        "git commit -qam feat && git checkout -q main");
  const RunResult pr =
      run_kelvo(p.gate, {"pr", "create", "--base", "main", "--head", "feat", "--title", "change"});
  ASSERT_EQ(pr.code, 0) << pr.err;
  p.pr = pr.out.substr(0, pr.out.find('\n'));
  sh_in(p.gate, "git add -A && git commit -qm pr");
  const RunResult ran = run_kelvo(p.gate, {"ci", "run"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  p.run = ran.out.substr(0, ran.out.find(' '));

  make_repo(p.release);
  sh_in(
      p.release,
      "mkdir -p .brelt/releases/build && "
      "printf '#!/bin/sh\\ncat version.txt > \"$OUT/app.txt\"\\n' > .brelt/releases/build/b.sh && "
      "printf '#!/bin/sh\\necho \"installing $1 at $KELVO_RELEASE_SHA\"\\n' > install.sh && "
      "chmod +x .brelt/releases/build/b.sh install.sh && echo 1.0 > version.txt && "
      "printf 'notes\\n' > notes.md && git add -A && git commit -qm v1 && git tag v1.0 && "
      "echo 1.1-dev > version.txt && git commit -qam next");
  put(p.release / ".brelt/releases/v1.0.md",
      "---\nversion: v1.0\ncreated: 2026-01-01T00:00:00.000000000Z\n---\nnotes\n");
}

// How a command reports a child of its own that failed under the limit, when that report is
// honest: the child did fail, and the command says so in its own fixed words.
enum class ChildFailure { None, Run, GateStep, Build, Installer };

struct Writing {
  std::vector<std::string> args;
  fs::path project;
  ChildFailure child = ChildFailure::None;
};

std::vector<Writing> writing_table(const Projects& p) {
  return {
      {{"merge", "feat"}, p.gate, ChildFailure::GateStep},
      {{"pr", "merge", "1"}, p.gate},
      {{"ci", "run"}, p.gate, ChildFailure::Run},
      {{"ci", "run", p.pr}, p.gate, ChildFailure::Run},
      {{"ci", "rerun", p.run}, p.gate, ChildFailure::Run},
      {{"release", "create", "v1.0", "--notes", "notes.md"}, p.release, ChildFailure::Build},
      {{"release", "install", "v1.0"}, p.release, ChildFailure::Installer},
  };
}

// The texts that change from run to run, masked: times (run and record names included), step
// durations and the id of the gate's scratch commit, which holds its time.
std::string masked(std::string text) {
  static const std::regex kTime(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}[-:][0-9]{2}[-:][0-9]{2}\\.[0-9]{9}Z");
  static const std::regex kDuration("duration_ms: [0-9]+");
  static const std::regex kCommit("applied: [0-9a-f]{40}");
  text = std::regex_replace(text, kTime, "<time>");
  text = std::regex_replace(text, kDuration, "duration_ms: <ms>");
  return std::regex_replace(text, kCommit, "applied: <commit>");
}

std::string read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every entry under the store, masked, in path order: what the command left there.
std::string store_text(const fs::path& store) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = masked(it->path().lexically_relative(store).string());
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_directory(st)) {
      entries.emplace_back(rel + "/", "");
    } else if (fs::is_symlink(st)) {
      entries.emplace_back(rel + " ->", fs::read_symlink(it->path(), ec).string());
    } else {
      entries.emplace_back(rel, masked(read_bytes(it->path())));
    }
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& [path, bytes] : entries) text += "== " + path + "\n" + bytes;
  return text;
}

// What a writing command answered and what it wrote, masked.
struct Answer {
  int code = -1;
  std::string out;
  std::string err;
  std::string store;
  bool same(const Answer& o) const {
    return code == o.code && out == o.out && err == o.err && store == o.store;
  }
};

// Whether a child's own words say it ran out of memory: the loader's when it could not even
// be loaded (a step's sh, say), or its own.
bool child_out_of_memory(const std::string& text) {
  for (std::string_view mark : {"failed to map segment", "annot allocate", "ut of memory"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

// The honest report of a child that failed under the limit, as each command makes it.
bool child_failed(const Writing& w, const fs::path& repo, const RunResult& r) {
  if (r.code != 1) return false;
  switch (w.child) {
    case ChildFailure::None:
      return false;
    case ChildFailure::Run: {
      // The run fails at the step that failed, and the step's log says why: it could not be
      // started ("exec failed"), or its own words. A pull request's check says so too.
      const std::string run = r.out.substr(0, r.out.find(' '));
      if (r.out != run + " fail\n" || r.err != "error: ci run " + run + ": fail\n") return false;
      const fs::path dir = repo / ".brelt/ci/runs" / run;
      if (!read_bytes(dir / "summary.md").ends_with("\n---\nfailed at 10_check.sh.\n")) {
        return false;
      }
      const std::string log = read_bytes(dir / "steps/10_check.sh.log");
      if (log != "exec failed\n" && !child_out_of_memory(log)) return false;
      return w.args.size() < 3 || w.args[1] != "run" ||
             read_bytes(repo / ".brelt/prs" / w.args[2] / "pr.md").find("\nci: fail\n") !=
                 std::string::npos;
    }
    case ChildFailure::GateStep:
      // The gate keeps no step's output: its verdict names the step.
      return r.out.empty() && r.err == "error: ci fail: 10_check.sh\n";
    case ChildFailure::Build:
      return r.out.empty() && r.err == "error: release v1.0: build failed\n";
    case ChildFailure::Installer: {
      // The installer shares our standard error: whatever it said before it failed is its
      // own words about the memory.
      constexpr std::string_view kFailed = "error: install failed\n";
      if (!r.out.empty() || !r.err.ends_with(kFailed)) return false;
      const std::string said = r.err.substr(0, r.err.size() - kFailed.size());
      return said.empty() || child_out_of_memory(said);
    }
  }
  return false;
}

// A writing command runs out somewhere in a few MiB above the floor, in a run of a tenth of a
// second: twice the limits drawn of a reading command, for little time.
constexpr size_t kWritingAnywhere = 2 * kAnywhere;

class WritingSweep {
 public:
  WritingSweep(const Projects& p, uint64_t seed, size_t floor)
      : projects_(p), seed_(seed), floor_(floor) {}

  // The command with no limit, then under the limits up to a little above the least at which
  // it answers as with none; the limits drawn from its own stream of the seed, whichever
  // thread runs it.
  void run_command(const Writing& w, size_t index) {
    const auto started = std::chrono::steady_clock::now();
    std::mt19937_64 rng(seed_ + index);
    const Answer base = run(w, 0);
    if (base.code != 0) {
      ADD_FAILURE() << args_label(w.args) << " with no limit: exit " << base.code << "\n"
                    << base.err;
      return;
    }
    const size_t high = least_answering(floor_, [&](size_t kib) { return check(w, kib, base); });
    const size_t top = high + high / 8;
    std::uniform_int_distribution<size_t> pick(floor_, top);
    for (size_t i = 0; i < kWritingAnywhere; ++i) check(w, pick(rng), base);
    const std::lock_guard<std::mutex> hold(lock_);
    ranges_ += args_label(w.args) + " " + std::to_string(floor_) + "-" + std::to_string(top) +
               " KiB, " + ms_since(started) + " ms\n";
  }

  size_t limits() const { return limits_; }
  const std::string& ranges() const { return ranges_; }

 private:
  // The command in a fresh copy of its project, with a temporary directory of its own, which
  // it must leave empty; `kib` 0: no limit. Whether its failure is a child's honest one is
  // judged before the copy goes.
  Answer run(const Writing& w, size_t kib, bool* child_failure = nullptr,
             std::string* left = nullptr) {
    const fs::path copy = projects_.dir.path() / ("run-" + std::to_string(++counter_));
    const fs::path repo = copy / "repo";
    fs::create_directories(copy / "tmp");
    // Copied by cp, not by a thread of ours: a file we held open for writing while another
    // thread started a kelvo would stay open in it, and the step script copied there could not
    // be run ("text file busy") while it lived.
    RunSpec cp;
    cp.argv = {"cp", "-a", "--", w.project.string(), repo.string()};
    auto copied = run_process(cp);
    if (!copied || !copied->status.success()) ADD_FAILURE() << "cannot copy " << w.project;
    const std::vector<std::pair<std::string, std::string>> env = {
        {"TMPDIR", (copy / "tmp").string()}};
    const RunResult r =
        kib == 0 ? run_kelvo(repo, w.args, {"", env, ""}) : run_limited(repo, kib, w.args, {}, env);
    Answer a{r.code, masked(r.out), masked(r.err), store_text(repo / ".brelt")};
    if (child_failure != nullptr) *child_failure = child_failed(w, repo, r);
    if (left != nullptr) {
      for (const std::string& name : entries_of(copy / "tmp")) *left += " " + name;
    }
    std::error_code ec;
    fs::remove_all(copy, ec);
    return a;
  }

  // Runs the command under `kib` and checks the invariant; whether it answered as with none.
  bool check(const Writing& w, size_t kib, const Answer& base) {
    bool child_failure = false;
    std::string left;
    const Answer got = run(w, kib, &child_failure, &left);
    ++limits_;
    std::string broken;
    if (got.code != 0 && got.code != 1) {
      broken = got.code > 128 ? "ended by signal " + std::to_string(got.code - 128)
                              : "exit code " + std::to_string(got.code);
    } else if (!got.same(base) && !(got.code == 1 && names_out_of_memory(got.err)) &&
               !child_failure) {
      broken = got.code == 0 && got.out == base.out && got.err == base.err
                   ? "answered as with no limit, but wrote another store"
                   : "neither the answer with no limit, nor one line naming \"out of memory\", "
                     "nor a child's failure told as the command tells it";
    } else if (!left.empty()) {
      broken = "left in its temporary directory:" + left;
    }
    if (broken.empty()) return got.same(base);
    ADD_FAILURE() << "memory mode: seed " << seed_ << ", command " << args_label(w.args)
                  << ", limit " << kib << " KiB: " << broken << "\n  exit " << got.code
                  << ", stdout: " << got.out << "  stderr: " << got.err << "  with no limit: exit "
                  << base.code << ", stdout: " << base.out << "  stderr: " << base.err
                  << (got.code == 0 ? "  store:\n" + got.store + "\n  with no limit:\n" + base.store
                                    : std::string());
    return false;
  }

  const Projects& projects_;
  uint64_t seed_;
  size_t floor_;
  std::atomic<uint64_t> counter_ = 0;
  std::atomic<size_t> limits_ = 0;
  std::mutex lock_;
  std::string ranges_;
};

// The commands run a few at a time: each sweep is a chain of runs, one after the other.
constexpr size_t kWritingRunners = 4;

TEST(MemoryHarness, EveryWritingCommandUnderASweepOfLimits) {
  if (kSanitized) {
    GTEST_SKIP() << "the address sanitizer's reservations leave no room for a limit";
  }
  const uint64_t seed = harness_seed();
  std::cout << "memory mode seed " << seed << " (replay: KELVO_HARNESS_SEED=" << seed << ")\n";
  Projects projects;
  make_projects(projects);
  if (HasFatalFailure()) return;
  const std::vector<Writing> table = writing_table(projects);
  const size_t floor = find_floor(projects.dir.path());
  ASSERT_GT(floor, 0u) << "kelvo -V does not start with 256 MiB";
  WritingSweep sweep(projects, seed, floor);
  std::atomic<size_t> next = 0;
  {
    std::vector<std::jthread> runners;
    for (size_t i = 0; i < kWritingRunners; ++i) {
      runners.emplace_back([&] {
        for (size_t at = next++; at < table.size(); at = next++) sweep.run_command(table[at], at);
      });
    }
  }
  std::cout << "memory mode: " << table.size() << " writing commands, " << sweep.limits()
            << " limits from " << floor << " KiB\n"
            << sweep.ranges();
}

// Every verb is in one of the tables or left out with a reason.
TEST(MemoryHarness, RunsOrLeavesOutEveryVerb) {
  Fixture fx;
  Projects projects;
  std::vector<std::vector<std::string>> run;
  for (const Reading& r : reading_table(fx)) run.push_back(r.args);
  for (const Writing& w : writing_table(projects)) run.push_back(w.args);
  check_coverage(run);
}

}  // namespace
}  // namespace kelvo::e2e
