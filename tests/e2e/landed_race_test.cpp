// Gates of one change started together: the change lands once, with one pass record and one
// commit, and every other gate answers as a gate run after it would, "already landed". Gates
// of unrelated changes still run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "merge_fixture.h"
#include "pr_fixture.h"

namespace kelvo::e2e {
namespace {

constexpr int kRounds = 4;

// A whole answer, comparable and sortable: two gates started together may end in either order.
struct Answer {
  int code = -1;
  std::string out;
  std::string err;
  auto operator<=>(const Answer&) const = default;
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << "exit " << a.code << ", out \"" << a.out << "\", err \"" << a.err << "\"";
}

class LandedRace : public MergeGate {
 protected:
  // One branch per round, each adding a file of its own, made before any pull request or step
  // is in the store so that no branch carries them.
  void make_branches() const {
    make_repo();
    for (int n = 0; n < kRounds; ++n) {
      const std::string b = "r" + std::to_string(n);
      branch_with(b, b + ".txt", b + "\n");
    }
    // A slow step keeps the first gate between its landed check and its record long enough
    // for the second to reach its own check.
    step("10-slow", "#!/bin/sh\nsleep 0.3\n");
  }

  std::string create_pr(const std::string& head) const {
    auto created = kelvo({"pr", "create", "--base", "main", "--head", head});
    EXPECT_EQ(created.code, 0) << created.err;
    return created.out.substr(0, created.out.size() - 1);
  }

  RunResult gate(const std::vector<std::string>& args) const {
    return args.front() == "merge" ? merge({args.begin() + 1, args.end()}) : kelvo(args);
  }

  // Both commands started together; their answers in sorted order.
  std::vector<Answer> together(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) const {
    RunResult ra, rb;
    std::thread other([&] { rb = gate(b); });
    ra = gate(a);
    other.join();
    std::vector<Answer> answers{{ra.code, ra.out, ra.err}, {rb.code, rb.out, rb.err}};
    std::sort(answers.begin(), answers.end());
    return answers;
  }

  // The pass records that name pull request `id`.
  int pass_records(const std::string& id) const {
    int n = 0;
    for (const std::string& name : records()) {
      const std::string text = dir.read(".brelt/merges/" + name);
      if (line_value(text, "pr") == id && line_value(text, "verdict") == "pass") ++n;
    }
    return n;
  }

  // The gate's commits for pull request `id`: made in scratch worktrees, reachable from no ref.
  int gate_commits(const std::string& id) const {
    return std::stoi(sh_in(dir.path(),
                           "git fsck --unreachable --no-reflogs --no-progress 2>/dev/null |"
                           " while read -r _ kind sha; do"
                           "   [ \"$kind\" = commit ] && git show -s --format=%s \"$sha\";"
                           " done | grep -cx 'merge " +
                               id + "' || true"));
  }

  // The store holds what the gates wrote and nothing that they took turns by.
  void expect_store_entries() const {
    EXPECT_EQ(names_in(".brelt"), (std::vector<std::string>{".keep", "ci", "merges", "prs"}));
  }

  static std::vector<Answer> landed_once(const std::string& id) {
    return {{0, "already landed: " + id + "\n", ""}, {0, "merged " + id + "\n", ""}};
  }
};

TEST_F(LandedRace, TwoFullGatesOfOneBranch) {
  make_branches();
  for (int n = 0; n < kRounds; ++n) {
    const std::string b = "r" + std::to_string(n);
    const std::string id = create_pr(b);
    EXPECT_EQ(together({"merge", b}, {"merge", b}), landed_once(id)) << b;
    EXPECT_EQ(pass_records(id), 1) << b;
    EXPECT_EQ(gate_commits(id), 1) << b;
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + id + "/pr.md"), "state"), "merged") << b;
  }
  EXPECT_EQ(records().size(), static_cast<size_t>(kRounds));
  expect_store_entries();
  expect_no_scratch();
}

TEST_F(LandedRace, LightGateAndFullGateOfOnePullRequest) {
  make_branches();
  for (int n = 0; n < kRounds; ++n) {
    const std::string b = "r" + std::to_string(n);
    const std::string id = create_pr(b);
    EXPECT_EQ(together({"pr", "merge", id}, {"merge", b}), landed_once(id)) << b;
    EXPECT_EQ(pass_records(id), 1) << b;
    const std::string pr = dir.read(".brelt/prs/" + id + "/pr.md");
    EXPECT_EQ(line_value(pr, "state"), "merged") << b;
    EXPECT_EQ(line_value(pr, "ci"), "pass") << b;
  }
  EXPECT_EQ(records().size(), static_cast<size_t>(kRounds));
  expect_store_entries();
  expect_no_scratch();
}

// Two unrelated changes: the step of each waits for the other's step to have started, which
// only happens while both gates run at once. Gates that took turns would fail the first step
// once its wait gives up.
TEST_F(LandedRace, GatesOfUnrelatedChangesRunSideBySide) {
  make_repo();
  branch_with("u1", "u1.txt", "u1\n");
  branch_with("u2", "u2.txt", "u2\n");
  const std::string marks = (dir.path() / "marks").string();
  fs::create_directories(marks);
  // Each waits up to a minute: a bound that only a gate kept waiting for the other reaches.
  const char* meet =
      "if [ -e u1.txt ]; then me=u1 other=u2; else me=u2 other=u1; fi\n"
      ": > \"$marks/$me\"\n"
      "i=0\n"
      "while [ ! -e \"$marks/$other\" ]; do\n"
      "  i=$((i + 1))\n"
      "  [ $i -gt 1200 ] && exit 1\n"
      "  sleep 0.05\n"
      "done\n";
  step("10-meet", "#!/bin/sh\nmarks='" + marks + "'\n" + meet);
  const std::string id1 = create_pr("u1");
  const std::string id2 = create_pr("u2");
  std::vector<Answer> want{{0, "merged " + id1 + "\n", ""}, {0, "merged " + id2 + "\n", ""}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(together({"merge", "u1"}, {"merge", "u2"}), want);
  EXPECT_EQ(pass_records(id1), 1);
  EXPECT_EQ(pass_records(id2), 1);
  expect_store_entries();
  expect_no_scratch();
}

}  // namespace
}  // namespace kelvo::e2e
