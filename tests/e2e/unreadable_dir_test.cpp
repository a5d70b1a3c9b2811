// A record directory that cannot be read to its end: every list keeps the records of the
// entries read before the failure, as if the directory ended there, whatever the kind.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace kelvo::e2e {
namespace {

const std::string kIdA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kIdB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

// Two records of every kind, one of each with an older-schema warning, and a task and a run
// that do not load among them.
void write_store(const TempDir& dir) {
  const std::string t1 = "2026-01-01T00:00:01.000000000Z", t2 = "2026-01-01T00:00:02.000000000Z";
  for (const auto& [id, t, extra] :
       {std::tuple{kIdA, t2, std::string("schema: v0\n")}, std::tuple{kIdB, t1, std::string()}}) {
    dir.write(".brelt/issues/" + id + "/issue.md",
              "---\nid: " + id + "\ntitle: issue " + id.substr(0, 1) +
                  "\nstate: open\nlabels: [bug]\nassignees: []\n" + extra + "created: " + t +
                  "\n---\nbody\n");
    dir.write(".brelt/tasks/" + id + ".md", "---\nid: " + id + "\ntitle: task " + id.substr(0, 1) +
                                                "\nstatus: todo\n" + extra + "created: " + t +
                                                "\n---\n");
    dir.write(".brelt/prs/" + id + "/pr.md", "---\nid: " + id + "\ntitle: pr " + id.substr(0, 1) +
                                                 "\nstate: open\nbase: main\nhead: h\n" + extra +
                                                 "created: " + t + "\n---\n");
    dir.write(".brelt/prs/" + id + "/patch.diff", "patch " + id + "\n");
    dir.write(".brelt/ci/runs/run-" + id.substr(0, 1) + "/summary.md",
              "---\nrun: run-" + id.substr(0, 1) + "\nverdict: pass\n" + extra + "created: " + t +
                  "\nsteps: []\n---\n");
    dir.write(
        ".brelt/releases/v" + id.substr(0, 1) + ".md",
        "---\nversion: v" + id.substr(0, 1) + "\n" + extra + "created: " + t + "\n---\nnotes\n");
  }
  dir.write(".brelt/tasks/cccccccc-cccc-4ccc-8ccc-cccccccccccc.md", "no front matter\n");
  dir.write(".brelt/ci/runs/torn/summary.md", "---\nrun: torn\nverdict: pa");
  dir.write(".brelt/wiki/a.md", "# Page A\n");
  dir.write(".brelt/wiki/sub/b.md", "# Page B\n");
}

TEST(UnreadableDirectory, AListKeepsWhatWasReadBeforeTheFailure) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
  TempDir dir;
  write_store(dir);
  struct Case {
    std::string failing;  // the directory whose end cannot be read
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"issues", {"issue", "list"}},
      {"issues", {"issue", "list", "--json"}},
      {"issues", {"issue", "view", "2"}},
      {"tasks", {"task", "list"}},
      {"tasks", {"task", "list", "--json"}},
      {"prs", {"pr", "list"}},
      {"prs", {"pr", "list", "--json"}},
      {"prs", {"pr", "diff", "2"}},
      {"runs", {"ci", "list"}},
      {"runs", {"ci", "list", "--json"}},
      {"releases", {"release", "list"}},
      {"releases", {"release", "list", "--json"}},
      {"wiki", {"wiki", "list"}},
      {"sub", {"wiki", "list"}},
  };
  for (const auto& c : cases) {
    const std::string what = c.failing + " " + args_label(c.args);
    const RunResult whole = run_kelvo(dir.path(), c.args);
    ASSERT_NE(whole.out, "") << what;
    RunOptions fault;
    fault.env = {{"LD_PRELOAD", KELVO_UNREADABLE_END}, {"KELVO_TEST_UNREADABLE_END", c.failing}};
    const RunResult failing = run_kelvo(dir.path(), c.args, fault);
    expect_run(failing, whole.code, whole.out, whole.err, what);
  }
}

}  // namespace
}  // namespace kelvo::e2e
