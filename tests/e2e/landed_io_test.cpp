// The gates under I/O faults: a failure once the pass record is written names the record, and
// the next gate of the change finishes what it left; a landing that cannot be looked for (the
// records, the patch's identity, the steps to run) fails the gate before anything is written,
// rather than land the change again or untested.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"
#include "io_fault_env.h"
#include "merge_fixture.h"
#include "pr_fixture.h"

namespace kelvo::e2e {
namespace {

const std::string kPrTmp = "$BASE/.brelt/prs/<id>/pr.tmp.#-#";

// The pr.md write of each step of the store's atomic replacement, failing.
const std::vector<IoFault> kPrMdWrites = {
    {"create " + kPrTmp, 1, "ENOSPC"},
    {"write " + kPrTmp, 1, "ENOSPC"},
    {"fsync " + kPrTmp, 1, "EIO"},
    {"rename " + kPrTmp + " -> $BASE/.brelt/prs/<id>/pr.md", 1, "ENOSPC"},
};

std::string label(const IoFault& f) { return f.place + " " + f.errno_name; }

class LandedIo : public MergeGate {
 protected:
  // A pull request made from the branch feat; its id.
  std::string create_pr() const {
    auto r = kelvo({"pr", "create", "--base", "main", "--head", "feat"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.size() - 1);
  }
  RunOptions faulted(const IoFault& fault) const {
    RunOptions opts;
    opts.env = io_fault_env(dir.path(), fault);
    return opts;
  }
  std::string pr_field(const std::string& id, const std::string& key) const {
    return line_value(dir.read(".brelt/prs/" + id + "/pr.md"), key);
  }
  // The one record's name without ".md".
  std::string only_record_name() const {
    const auto names = records();
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names[0].substr(0, names[0].size() - 3);
  }
  // A git on PATH that runs the real one, but dies out of memory as `patch-id`.
  RunOptions patch_id_out_of_memory() const {
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    dir.write("bin/git",
              "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = patch-id ]; then\n"
              "    cat >/dev/null\n"
              "    echo 'fatal: Out of memory, malloc failed (tried to allocate 64 bytes)' >&2\n"
              "    exit 128\n  fi\ndone\nexec " +
                  real_git() + " \"$@\"\n");
    ::chmod((bin / "git").c_str(), 0755);
    RunOptions opts;
    opts.path_env = bin.string() + ":" + std::getenv("PATH");
    return opts;
  }
};

// pr merge: the record lands, then the pull request's pr.md cannot be written. The error says
// which record landed; the pull request stays open until the next pr merge of it, which finds
// the record and marks it merged.
TEST_F(LandedIo, LightGateNamesTheRecordWhenThePullRequestCannotBeMarked) {
  SKIP_WITHOUT_IO_FAULT();
  for (const IoFault& fault : kPrMdWrites) {
    fs::remove_all(dir.path() / ".brelt");
    fs::remove_all(dir.path() / ".git");
    PrFixture::make_repo();
    const std::string id = create_pr();
    const RunResult r = kelvo({"pr", "merge", "1"}, faulted(fault));
    expect_run(r, 1, "", "error: pr.md: io error; merge " + only_record_name() + " was recorded\n",
               label(fault));
    EXPECT_EQ(pr_field(id, "state"), "open") << label(fault);
    expect_kelvo(dir.path(), {"pr", "merge", "1"}, 0, "already landed: " + id + "\n", "");
    EXPECT_EQ(pr_field(id, "state"), "merged") << label(fault);
    EXPECT_EQ(pr_field(id, "ci"), "pass") << label(fault);
    EXPECT_EQ(records().size(), 1u) << label(fault);
  }
}

// merge: the same after the full gate's pass record.
TEST_F(LandedIo, FullGateNamesTheRecordWhenThePullRequestCannotBeMarked) {
  SKIP_WITHOUT_IO_FAULT();
  for (const IoFault& fault : kPrMdWrites) {
    fs::remove_all(dir.path() / ".brelt");
    fs::remove_all(dir.path() / ".git");
    make_repo();
    put_pr(kPrA, "t", "open", kTs1);
    const RunResult r = merge({"feat"}, faulted(fault));
    expect_run(r, 1, "", "error: pr.md: io error; merge " + only_record_name() + " was recorded\n",
               label(fault));
    EXPECT_EQ(pr_field(kPrA, "state"), "open") << label(fault);
    const RunResult again = merge({"feat"});
    expect_run(again, 0, "already landed: " + kPrA + "\n", "", label(fault));
    EXPECT_EQ(pr_field(kPrA, "state"), "merged") << label(fault);
    EXPECT_EQ(records().size(), 1u) << label(fault);
  }
}

// Once a change has landed, a gate that cannot tell so (the records cannot be listed or read,
// git cannot name the patch) fails before it writes anything: the change lands once.
TEST_F(LandedIo, ALandingThatCannotBeLookedForIsNotLandedAgain) {
  SKIP_WITHOUT_IO_FAULT();
  make_repo();
  put_pr(kPrA, "t", "open", kTs1);
  ASSERT_EQ(merge({"feat"}).code, 0);
  const std::string record = only_record_name();
  ASSERT_EQ(pr_field(kPrA, "state"), "merged");
  struct Case {
    std::string what;
    RunOptions opts;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"merges cannot be listed", faulted({"open $BASE/.brelt/merges", 1, "EMFILE"}),
       "error: merges: io error\n"},
      {"a record cannot be read", faulted({"open #-#-#T#-#-#.#Z.md", 1, "EIO"}),
       "error: " + record + ".md: io error\n"},
      {"git cannot be started", faulted({"spawn git patch-id --stable", 1, "ENOMEM"}),
       "error: git: out of memory\n"},
      {"git runs out of memory", patch_id_out_of_memory(), "error: git patch-id: out of memory\n"},
  };
  for (const Case& c : cases) {
    expect_run(merge({"feat"}, c.opts), 1, "", c.err, c.what);
    EXPECT_EQ(records().size(), 1u) << c.what;
  }
  expect_run(merge({"feat"}), 0, "already landed: " + kPrA + "\n", "", "unfaulted");
}

// The light gate alike: a second pull request of the same change is not merged again under
// another identity when git cannot name the patch.
TEST_F(LandedIo, TheLightGateDoesNotLandAChangeTwice) {
  SKIP_WITHOUT_IO_FAULT();
  PrFixture::make_repo();
  const std::string first = create_pr();
  const std::string second = create_pr();
  ASSERT_EQ(kelvo({"pr", "merge", first}).code, 0);
  expect_run(kelvo({"pr", "merge", second}, patch_id_out_of_memory()), 1, "",
             "error: git patch-id: out of memory\n", "out of memory");
  expect_run(kelvo({"pr", "merge", second}, faulted({"spawn git patch-id --stable", 1, "EMFILE"})),
             1, "", "error: git: too many open files\n", "spawn");
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(pr_field(second, "state"), "open");
  expect_kelvo(dir.path(), {"pr", "merge", second}, 0, "already landed: " + first + "\n", "");
}

// Steps that are there but cannot be listed are not passed: the change would land untested.
TEST_F(LandedIo, StepsThatCannotBeListedAreNotPassed) {
  SKIP_WITHOUT_IO_FAULT();
  make_repo();
  dir.write(".brelt/ci/steps/10-fails", "#!/bin/sh\nexit 1\n");
  ::chmod((dir.path() / ".brelt/ci/steps/10-fails").c_str(), 0755);
  put_pr(kPrA, "t", "open", kTs1);
  const RepoState before = state();
  expect_run(merge({"feat"}, faulted({"open $BASE/.brelt/ci/steps", 1, "EMFILE"})), 1, "",
             "error: ci steps: io error\n", "steps");
  EXPECT_EQ(records(), std::vector<std::string>{});
  EXPECT_EQ(pr_field(kPrA, "state"), "open");
  expect_nothing_left(before);
  // Listed, the failing step fails the gate.
  expect_run(merge({"feat"}), 1, "", "error: ci fail: 10-fails\n", "unfaulted");
}

// A branch's pull request is looked for among the stored ones: when they cannot be listed the
// gate stops, rather than gate the branch under another id and base.
TEST_F(LandedIo, TheBranchsPullRequestIsLookedForOrTheGateStops) {
  SKIP_WITHOUT_IO_FAULT();
  make_repo();
  put_pr(kPrA, "t", "open", kTs1);
  expect_run(merge({"feat"}, faulted({"open $BASE/.brelt/prs", 1, "EMFILE"})), 1, "",
             "error: prs: io error\n", "prs");
  EXPECT_EQ(records(), std::vector<std::string>{});
  expect_run(merge({"feat"}), 0, "merged " + kPrA + "\n", "", "unfaulted");
}

}  // namespace
}  // namespace kelvo::e2e
