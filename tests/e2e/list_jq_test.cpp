// issue list, task list and ci list with --json --jq as a user meets them: byte for byte what
// jq run on each record's line alone prints, with one jq for the list wherever that gives the
// same.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

// "t01", "t02", ...; every third with a non-ASCII letter after it.
std::string title_of(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "t%02d", n);
  return std::string(buf) + (n % 3 == 0 ? " \xc3\xa9" : "");
}
std::string ts_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-02-03T04:%02d:%02d.%09dZ", n / 60, n % 60, n);
  return buf;
}
std::string id_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-%012d", n, n);
  return buf;
}

// `n` issues, tasks and CI runs, the n-th of each titled (or named) title_of(n).
void write_lists(const TempDir& dir, int n) {
  for (int i = 1; i <= n; ++i) {
    const std::string t = title_of(i);
    dir.write(".brelt/issues/" + id_of(i) + "/issue.md",
              "---\nid: " + id_of(i) + "\ntitle: " + t + "\nstate: open\nlabels: [bug]\n" +
                  "assignees: []\nmilestone: null\ncreated: " + ts_of(i) +
                  "\nupdated: null\n---\nbody " + t + "\n");
    dir.write(".brelt/tasks/" + id_of(i) + ".md", "---\nid: " + id_of(i) + "\ntitle: " + t +
                                                      "\nstatus: todo\ncreated: " + ts_of(i) +
                                                      "\n---\n");
    // Run directories are listed newest first by name: the names run the other way.
    char name[16];
    std::snprintf(name, sizeof name, "r%02d", 99 - i);
    dir.write(std::string(".brelt/ci/runs/") + name + "/summary.md",
              "---\nrun: " + t + "\nverdict: pass\ncreated: " + ts_of(i) + "\nsteps: []\n---\n");
  }
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// What the list prints with --jq E when jq runs once per record: each line of its --json
// output through its own jq, or the raw line after "jq failed; showing raw json".
RunResult one_jq_per_record(const TempDir& dir, const std::vector<std::string>& list,
                            const std::string& expr) {
  RunResult expected = run_kelvo(dir.path(), with(list, {"--json"}));
  std::stringstream lines(expected.out);
  expected.out.clear();
  for (std::string line; std::getline(lines, line);) {
    RunSpec spec;
    spec.argv = {"jq", expr};
    spec.in = StdinSpec::buffer(line);
    spec.err = OutputSpec::discard();
    auto jq = run_process(spec);
    if (jq && jq->status.success() && is_utf8(jq->out)) {
      expected.out += jq->out;
    } else {
      expected.err += "jq failed; showing raw json\n";
      expected.out += line + "\n";
    }
  }
  return expected;
}

// The list's command words: issue list, task list, ci list.
class ListJq : public ::testing::TestWithParam<std::string> {
 protected:
  std::vector<std::string> list() const { return {GetParam(), "list"}; }
};

TEST_P(ListJq, OneJqPerRecordByteForByte) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  write_lists(dir, 5);
  const std::vector<std::string> filters = {
      ".",
      ".title // .run",
      "{title, run, labels, x: (.state // .status // .verdict)}",
      "select(.title // .run | test(\"\xc3\xa9\"))",
      "if (.title // .run) == \"t02\" then error(\"x\") else keys end",
      ".title |",
      "[., input]",
      "input_line_number",
      // jq's unlisted builtin: the filter's own `_input` takes one argument.
      "def _input(x): x; try _input catch \"none\"",
  };
  for (const auto& e : filters) {
    const RunResult want = one_jq_per_record(dir, list(), e);
    EXPECT_FALSE(want.out.empty()) << e;
    expect_run(run_kelvo(dir.path(), with(list(), {"--json", "--jq", e})), want.code, want.out,
               want.err, e);
  }
}

// The first executable named jq on the search path; empty when there is none.
std::string real_jq() {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((d + "/jq").c_str(), X_OK) == 0) return d + "/jq";
  }
  return "";
}

// How many jqs a list starts: one for a filter that looks at one record at a time, one per
// record for one that reads past it, and for a filter failing on one record, the list's jq,
// one per group of ceil(sqrt(20)) = 5 records, and one per record of the failing group.
TEST_P(ListJq, HowManyJqsAListStarts) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  write_lists(dir, 20);
  const std::string log = (dir.path() / "started").string();
  const std::string jq = real_jq();
  ASSERT_FALSE(jq.empty());
  dir.write("bin/jq", "#!/bin/sh\necho >>'" + log + "'\nexec '" + jq + "' \"$@\"\n");
  ::chmod((dir.path() / "bin/jq").c_str(), 0755);
  RunOptions opts;
  opts.path_env = (dir.path() / "bin").string() + ":" + ::getenv("PATH");
  struct Case {
    std::string expr;
    size_t started;
  };
  const std::vector<Case> cases = {
      {".title // .run", 1},
      {"[., input]", 20},
      {"def _input(x): x; try _input catch \"none\"", 20},
      {"if (.title // .run) == \"t07\" then error(\"x\") else .title // .run end", 10},
  };
  for (const auto& c : cases) {
    const RunResult want = one_jq_per_record(dir, list(), c.expr);
    ::unlink(log.c_str());
    expect_run(run_kelvo(dir.path(), with(list(), {"--json", "--jq", c.expr}), opts), want.code,
               want.out, want.err, c.expr);
    const std::string started = dir.exists("started") ? dir.read("started") : "";
    EXPECT_EQ(started, std::string(c.started, '\n')) << c.expr;
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, ListJq, ::testing::Values("issue", "task", "ci"));

}  // namespace
}  // namespace kelvo::e2e
