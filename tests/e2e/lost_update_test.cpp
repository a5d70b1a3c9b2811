// Commands that read a file, change it and write it back, run many at once on one file:
// every change lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "merge_fixture.h"

namespace kelvo::e2e {
namespace {

// Runs `count` commands at once, the i-th with `args(i)`; returns the failures' stderr.
std::string run_all_at_once(const TempDir& dir, int count,
                            const std::function<std::vector<std::string>(int)>& args) {
  std::vector<std::thread> threads;
  std::vector<std::string> errors(count);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      RunResult r = run_kelvo(dir.path(), args(i));
      if (r.code != 0) errors[i] = "[" + std::to_string(i) + "] " + r.err;
    });
  }
  for (auto& t : threads) t.join();
  std::string all;
  for (const auto& e : errors) all += e;
  return all;
}

// The lines of a text, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LostUpdates, ConcurrentRegistryCreatesAllLand) {
  // From no data directory at all, and from an initialised one; 40 labels and 20 milestones.
  for (bool init : {false, true}) {
    TempDir dir;
    if (init) {
      ASSERT_EQ(run_kelvo(dir.path(), {"init"}).code, 0);
    }
    std::vector<std::string> labels, milestones;
    for (int i = 0; i < 60; ++i) {
      (i % 3 == 2 ? milestones : labels).push_back("\"n" + std::to_string(i) + "\"");
    }
    std::sort(labels.begin(), labels.end());
    std::sort(milestones.begin(), milestones.end());
    EXPECT_EQ(run_all_at_once(
                  dir, 60,
                  [](int i) -> std::vector<std::string> {
                    return {i % 3 == 2 ? "milestone" : "label", "create", "n" + std::to_string(i)};
                  }),
              "");
    RunResult l = run_kelvo(dir.path(), {"label", "list", "--json", "--jq", ".name"});
    RunResult m = run_kelvo(dir.path(), {"milestone", "list", "--json", "--jq", ".name"});
    EXPECT_EQ(sorted_lines(l.out), labels) << "init " << init;
    EXPECT_EQ(sorted_lines(m.out), milestones) << "init " << init;
  }
}

TEST(LostUpdates, ConcurrentIssueChangesAllLand) {
  TempDir dir;
  ASSERT_EQ(run_kelvo(dir.path(), {"issue", "create", "--title", "t"}).code, 0);
  EXPECT_EQ(run_all_at_once(dir, 60,
                            [](int i) -> std::vector<std::string> {
                              return {"issue", "label", "1", "--label", "l" + std::to_string(i)};
                            }),
            "");
  RunResult labels =
      run_kelvo(dir.path(), {"issue", "view", "1", "--json", "--jq", ".labels | length"});
  EXPECT_EQ(labels.out, "60\n") << labels.err;

  // Different verbs on one issue at once: each change is there afterwards.
  EXPECT_EQ(run_all_at_once(dir, 40,
                            [](int i) -> std::vector<std::string> {
                              const std::string n = std::to_string(i);
                              switch (i % 4) {
                                case 0:
                                  return {"issue", "assign", "1", "--assignee", "a" + n};
                                case 1:
                                  return {"issue", "label", "1", "--label", "l" + n, "--remove"};
                                case 2:
                                  return {"issue", "edit", "1", "--label", "e" + n};
                                default:
                                  return {"issue", "edit", "1", "--assignee", "b" + n};
                              }
                            }),
            "");
  RunResult view = run_kelvo(dir.path(), {"issue", "view", "1", "--json", "--jq",
                                          "[(.labels | length), (.assignees | length), (.labels | "
                                          "map(select(startswith(\"e\"))) | length)]"});
  // 60 labels, 10 removed, 10 added by edit; 20 assignees.
  EXPECT_EQ(view.out, "[\n  60,\n  20,\n  10\n]\n") << view.err;
}

// The commands that change a stored pull request, two at once on a fresh one: one runs once
// while the other runs again and again until the first has ended, so that the repeated one's
// read and write fall on either side of the single one's. Every change lands: a close that
// said "closed" leaves the pull request closed, a CI verdict or a gate's merge leaves its ci.
enum class PrWriter { Close, CiRun, Gate, LightGate };

const char* writer_name(PrWriter writer) {
  switch (writer) {
    case PrWriter::Close:
      return "pr close";
    case PrWriter::CiRun:
      return "ci run";
    case PrWriter::Gate:
      return "merge";
    case PrWriter::LightGate:
      return "pr merge";
  }
  return "";
}

struct PrRace {
  const char* name;
  PrWriter repeated;
  PrWriter once;
};

void PrintTo(const PrRace& race, std::ostream* os) { *os << race.name; }

class PrRecordRaces : public MergeGate, public ::testing::WithParamInterface<PrRace> {
 protected:
  // What one writer said, checked whole against the answers it may give.
  struct Answer {
    PrWriter writer;
    RunResult result;
  };

  RunResult write(PrWriter writer, const std::string& id) const {
    switch (writer) {
      case PrWriter::Close:
        return kelvo({"pr", "close", id});
      case PrWriter::CiRun:
        return kelvo({"ci", "run", id});
      case PrWriter::Gate:
        // The store's own folder: its patch is the pull request's, whatever its state.
        return merge({".brelt/prs/" + id});
      case PrWriter::LightGate:
        return kelvo({"pr", "merge", id});
    }
    return {};
  }

  // Whether the answer is one the writer may give; whether it changed the pull request's ci.
  bool set_ci(const Answer& a, const std::string& id, const std::string& round) const {
    const RunResult& r = a.result;
    const std::string what = round + ", " + writer_name(a.writer);
    switch (a.writer) {
      case PrWriter::Close:
        expect_run(r, 0, "closed " + id + "\n", "", what);
        return false;
      case PrWriter::CiRun:
        EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9T.Z-]+ pass\n"))) << what << r.out;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.code, 0) << what;
        return true;
      case PrWriter::Gate:
        expect_run(r, 0, "merged " + id + "\n", "", what);
        return true;
      case PrWriter::LightGate:
        // A close that came first refuses the gate.
        if (r.code != 0) {
          expect_run(r, 1, "", "error: pr " + id + ": already closed\n", what);
          return false;
        }
        expect_run(r, 0, "merged " + id + "\n", "", what);
        return true;
    }
    return false;
  }
};

TEST_P(PrRecordRaces, NoChangeIsLost) {
  const PrRace& race = GetParam();
  make_repo();
  step("10-ok", "#!/bin/sh\nexit 0\n");
  constexpr int kRounds = 20;
  for (int n = 0; n < kRounds; ++n) {
    const std::string round = std::string(race.name) + " round " + std::to_string(n);
    // A patch of its own each round, so that no gate finds it landed already.
    const std::string branch = "r" + std::to_string(n);
    git({"checkout", "-q", "-b", branch, "main"});
    dir.write(branch + ".txt", branch + "\n");
    git({"add", "--", branch + ".txt"});
    git({"commit", "-q", "-m", branch});
    git({"checkout", "-q", "main"});
    auto created = kelvo({"pr", "create", "--base", "main", "--head", branch});
    ASSERT_EQ(created.code, 0) << created.err;
    const std::string id = created.out.substr(0, created.out.size() - 1);

    std::atomic<bool> done{false};
    Answer single{race.once, {}};
    std::thread once([&] {
      single.result = write(race.once, id);
      done = true;
    });
    std::vector<Answer> repeated;
    do {
      repeated.push_back({race.repeated, write(race.repeated, id)});
    } while (!done);
    once.join();

    bool closed = false, ci_set = false, merged = false;
    for (const Answer& a : repeated) {
      ci_set = set_ci(a, id, round) || ci_set;
      closed = closed || a.writer == PrWriter::Close;
    }
    ci_set = set_ci(single, id, round) || ci_set;
    closed = closed || single.writer == PrWriter::Close;
    merged = single.result.code == 0 && single.result.out == "merged " + id + "\n";

    const std::string text = dir.read(".brelt/prs/" + id + "/pr.md");
    // A close loses only to a gate that merged after it.
    std::set<std::string> states;
    if (closed) states.insert("closed");
    if (merged) states.insert("merged");
    if (states.empty()) states.insert("open");
    EXPECT_EQ(states.count(line_value(text, "state")), 1u) << round << "\n" << text;
    EXPECT_EQ(line_value(text, "ci"), ci_set ? "pass" : "null") << round << "\n" << text;
  }
  expect_no_scratch();
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PrRecordRaces,
    ::testing::Values(PrRace{"CloseAgainstCiRun", PrWriter::Close, PrWriter::CiRun},
                      PrRace{"CiRunAgainstClose", PrWriter::CiRun, PrWriter::Close},
                      PrRace{"CloseAgainstGate", PrWriter::Close, PrWriter::Gate},
                      PrRace{"CiRunAgainstGate", PrWriter::CiRun, PrWriter::Gate},
                      PrRace{"CloseAgainstLightGate", PrWriter::Close, PrWriter::LightGate},
                      PrRace{"CiRunAgainstLightGate", PrWriter::CiRun, PrWriter::LightGate}),
    [](const ::testing::TestParamInfo<PrRace>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::e2e
