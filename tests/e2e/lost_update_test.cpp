// Commands that read a file, change it and write it back, run many at once on one file:
// every change lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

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

}  // namespace
}  // namespace kelvo::e2e
