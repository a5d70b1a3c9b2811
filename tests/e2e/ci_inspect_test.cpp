// The verbs that look at ci runs as a user meets them: list, view, log and rerun, with the
// files they read, the words they refuse and their help.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ci_helpers.h"
#include "core/listing.h"

namespace kelvo::e2e {
namespace {

TEST(CiInspect, ListNewestFirstSkippingBrokenRuns) {
  TempDir dir;
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, "", "", "no runs");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json"}), 0, "[]\n", "", "no runs json");
  const std::string a = "2026-12-11T01-44-25.123456789Z";
  write_summary(dir, a, "first", "pass");
  write_summary(dir, a + "-1", "second-run", "fail");
  write_summary(dir, ".old", "old", "pass");
  write_summary(dir, "weird", "weird", "exploded");
  dir.write(".brelt/ci/runs/torn/summary.md", "---\nrun: torn\nverdict: pa");
  dir.write(".brelt/ci/runs/nosummary/steps/a.log", "x");
  dir.write(".brelt/ci/runs/afile", "x");
  fs::create_directory_symlink(dir.path() / ".brelt/ci/runs" / a,
                               dir.path() / ".brelt/ci/runs/zlink");
  dir.write(".brelt/ci/runs/future/summary.md",
            "---\nrun: future\nverdict: cancelled\ncreated: 2026-12-11T01:44:25.123457001Z\n"
            "steps:\n  - name: a\n    exit: 0\nschema: v0\nextra: 1\n---\n");
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0,
             "future      cancelled\nsecond-run  fail\nfirst       pass\n",
             "warning: summary.md: older schema `v0`, continuing\n", "list");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json"}), 0,
             "{\"run\":\"future\",\"verdict\":\"cancelled\",\"created\":\"2026-12-11T01:44:25."
             "123457001Z\"}\n"
             "{\"run\":\"second-run\",\"verdict\":\"fail\",\"created\":\"2026-12-11T01:44:25."
             "123457001Z\"}\n"
             "{\"run\":\"first\",\"verdict\":\"pass\",\"created\":\"2026-12-11T01:44:25."
             "123457001Z\"}\n",
             "warning: summary.md: older schema `v0`, continuing\n", "list json");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json", "--jq", ".run"}), 0,
             "\"future\"\n\"second-run\"\n\"first\"\n",
             "warning: summary.md: older schema `v0`, continuing\n", "list jq");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "x"}), 2, "",
             "usage: kelvo ci list (try: kelvo ci list --help)\n", "positional");
}

// Links and odd files where summaries should be: nothing is read outside the data root, a
// named pipe does not hang the listing, and many runs list as one after another would.
TEST(CiInspect, ListThroughLinksAndOddFiles) {
  TempDir dir;
  TempDir outside;
  write_summary(outside, "elsewhere", "elsewhere", "pass");
  for (int i = 0; i < 40; ++i) {
    const std::string name = "r" + std::to_string(100 + i);
    write_summary(dir, name, name, i % 2 == 0 ? "pass" : "fail");
  }
  dir.write(".brelt/ci/runs/r120/summary.md",
            "---\nrun: r120\nverdict: pass\ncreated: 2026-12-11T01:44:25.123457001Z\n"
            "steps: []\nschema: v0\n---\n");
  fs::create_directories(dir.path() / ".brelt/ci/runs/linked");
  fs::create_symlink("../r100/summary.md", dir.path() / ".brelt/ci/runs/linked/summary.md");
  fs::create_directories(dir.path() / ".brelt/ci/runs/escapes");
  fs::create_symlink(outside.path() / ".brelt/ci/runs/elsewhere/summary.md",
                     dir.path() / ".brelt/ci/runs/escapes/summary.md");
  fs::create_directories(dir.path() / ".brelt/ci/runs/pipe");
  ASSERT_EQ(::mkfifo((dir.path() / ".brelt/ci/runs/pipe/summary.md").c_str(), 0644), 0);
  fs::create_directories(dir.path() / ".brelt/ci/runs/dir/summary.md");
  std::string want;
  for (int i = 39; i >= 0; --i) {
    want += "r" + std::to_string(100 + i) + "  " + (i % 2 == 0 ? "pass" : "fail") + "\n";
  }
  want += "r100  pass\n";  // the run directory named linked, whose summary is r100's
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, want,
             "warning: summary.md: older schema `v0`, continuing\n", "list");

  // A runs directory that is a link out of the data root lists nothing.
  TempDir planted;
  fs::create_directories(planted.path() / ".brelt/ci");
  fs::create_directory_symlink(outside.path() / ".brelt/ci/runs",
                               planted.path() / ".brelt/ci/runs");
  expect_run(run_kelvo(planted.path(), {"ci", "list"}), 0, "", "", "runs outside");
  expect_run(run_kelvo(planted.path(), {"ci", "list", "--json"}), 0, "[]\n", "", "runs outside");
  // ci run refuses to write through it.
  write_step(planted, "a", "#!/bin/sh\necho ran > ran\n");
  expect_run(run_kelvo(planted.path(), {"ci", "run"}), 1, "", "error: ci: io error\n",
             "run outside");
  EXPECT_EQ(run_names(outside), std::vector<std::string>{"elsewhere"});
  EXPECT_FALSE(planted.exists("ran"));
}

// A loading thread keeps each run's texts in blocks of 64 KiB: the directory's name, then what
// the table shows, the run and the verdict. Runs of 580 bytes there (a name of 4, a run of 567
// and "cancelled") fill the first block up to 4 bytes into the 113th run's verdict, so that the
// block ends inside a row; that row still shows its whole verdict. 120 runs make one batch,
// which one thread loads.
TEST(CiInspect, ListShowsEveryVerdictWhereATextBlockFillsUp) {
  static_assert(TextArena::kBlock % 580 == 576);
  TempDir dir;
  std::vector<std::string> rows;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "r" + std::to_string(100 + i);
    const std::string run = name + std::string(567 - name.size(), 'x');
    write_summary(dir, name, run, "cancelled");
    rows.push_back(run + "  cancelled\n");
  }
  std::string want;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) want += *row;
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, want, "", "list");
}

// A summary that is not UTF-8 is left out whether it is read directly or through a link; one
// in another form than the writer's, or with letters beyond ASCII, still lists.
TEST(CiInspect, ListLeavesOutSummariesThatAreNotUtf8) {
  TempDir dir;
  const std::string head = "---\nrun: R\nverdict: pass\ncreated: 2026-12-11T01:44:25Z\n";
  const auto summary = [&](const std::string& run, const std::string& rest) {
    std::string text = head;
    text.replace(text.find('R'), 1, run);
    return text + rest;
  };
  dir.write(".brelt/ci/runs/a-direct/summary.md", summary("direct", "steps: []\n---\nbad \xff\n"));
  dir.write(".brelt/bad.md", summary("linked", "steps: []\n---\nbad \xc3(\n"));
  fs::create_directories(dir.path() / ".brelt/ci/runs/b-linked");
  fs::create_symlink("../../../bad.md", dir.path() / ".brelt/ci/runs/b-linked/summary.md");
  dir.write(".brelt/ci/runs/c-name/summary.md",
            summary("name", "steps:\n  - name: \"\xff\"\n    exit: 0\n---\n"));
  dir.write(".brelt/ci/runs/d-letters/summary.md",
            summary("letters", "steps:\n  - name: \"é\"\n    exit: 0\n---\nfailed at é.\n"));
  dir.write(".brelt/ci/runs/e-comment/summary.md",
            summary("comment", "steps: [] # none\n---\npass.\n"));
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, "comment  pass\nletters  pass\n", "",
             "list");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json", "--jq", ".run"}), 0,
             "\"comment\"\n\"letters\"\n", "", "jq");
}

// Directory names order the list as text: bytes that are not UTF-8 read as U+FFFD, and names
// that read alike keep the order the directory lists them in.
TEST(CiInspect, ListOrdersNamesAsText) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"y", "y1"}, {"zz", "zz1"}, {"z\xff", "a"}, {"z\xfe", "b"}, {"z\xef\xbf\xbd", "c"}};
  for (const auto& [name, run] : runs) write_summary(dir, name, run, "pass");
  // The three names that read as "z\uFFFD" come first, in listing order.
  std::string want;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/ci/runs")) {
    const std::string name = e.path().filename().string();
    for (const auto& [n, run] : runs) {
      if (n == name && n.front() == 'z' && n != "zz") want += run + "    pass\n";
    }
  }
  want += "zz1  pass\ny1   pass\n";
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, want, "", "list");
}

// Hundreds of runs are loaded on several threads: the order, the runs left out and the
// warnings, which come in listing order, are those of one load after another.
TEST(CiInspect, ListManyRunsAsOneLoadAfterAnother) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 700; ++i) {
    const std::string name = "r" + std::to_string(1000 + i);
    names.push_back(name);
    if (i % 97 == 0) {
      dir.write(".brelt/ci/runs/" + name + "/summary.md", "---\nrun: " + name + "\n");
    } else if (i % 31 == 0) {
      dir.write(".brelt/ci/runs/" + name + "/summary.md",
                "---\nrun: " + name + "\nverdict: pass\ncreated: 2026-12-11T01:44:25Z\nschema: v" +
                    std::to_string(i) + "\n---\n");
    } else {
      write_summary(dir, name, name, i % 3 == 0 ? "fail" : "pass");
    }
  }
  std::string err;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/ci/runs")) {
    const int i = std::stoi(e.path().filename().string().substr(1)) - 1000;
    if (i % 97 != 0 && i % 31 == 0) {
      err += "warning: summary.md: older schema `v" + std::to_string(i) + "`, continuing\n";
    }
  }
  std::string out, json;
  for (int i = 699; i >= 0; --i) {
    if (i % 97 == 0) continue;
    const std::string verdict = i % 31 != 0 && i % 3 == 0 ? "fail" : "pass";
    out += names[i] + "  " + verdict + "\n";
    json += "{\"run\":\"" + names[i] + "\",\"verdict\":\"" + verdict + "\",\"created\":\"" +
            (i % 31 == 0 ? "2026-12-11T01:44:25Z" : "2026-12-11T01:44:25.123457001Z") + "\"}\n";
  }
  expect_run(run_kelvo(dir.path(), {"ci", "list"}), 0, out, err, "list");
  expect_run(run_kelvo(dir.path(), {"ci", "list", "--json"}), 0, json, err, "json");
}

TEST(CiInspect, ViewAndLog) {
  TempDir dir;
  const std::string run = "2026-12-11T01-44-25.123456789Z";
  dir.write(".brelt/ci/runs/" + run + "/summary.md", "anything at all, unparsed");
  dir.write(".brelt/ci/runs/" + run + "/steps/a.sh.log", "A1\nA2\n");
  dir.write(".brelt/ci/runs/" + run + "/steps/b.sh.log", "B\xff");
  dir.write(".brelt/ci/runs/" + run + "/steps/notes.txt", "");
  dir.write(".brelt/ci/runs/" + run + "/steps/.hidden", "h\n");
  dir.write(".brelt/ci/runs/" + run + "/steps/big.log", std::string(300000, 'x') + "\n");
  fs::create_directories(dir.path() / ".brelt/ci/runs" / run / "steps/sub.log");
  fs::create_symlink("a.sh.log", dir.path() / ".brelt/ci/runs" / run / "steps/link.log");
  dir.write(".brelt/ci/runs/bare/summary.md", "---\n");
  dir.write(".brelt/ci/runs/latin/summary.md", "caf\xe9\n");

  expect_run(run_kelvo(dir.path(), {"ci", "view", run}), 0, "anything at all, unparsed\n", "",
             "view adds a line break");
  expect_run(run_kelvo(dir.path(), {"ci", "view", run + "\n"}), 0, "anything at all, unparsed\n",
             "", "view clipped");
  expect_run(run_kelvo(dir.path(), {"ci", "view", "bare"}), 0, "---\n", "", "view as is");
  expect_run(run_kelvo(dir.path(), {"ci", "view", "latin"}), 1, "", "error: ci latin: not utf-8\n",
             "view latin");
  expect_run(run_kelvo(dir.path(), {"ci", "view", "nope"}), 1, "", "error: ci nope: not found\n",
             "view missing");

  expect_run(run_kelvo(dir.path(), {"ci", "log", run, "a.sh"}), 0, "A1\nA2\n", "", "log one");
  expect_run(run_kelvo(dir.path(), {"ci", "log", run, "b.sh"}), 0, "B\xEF\xBF\xBD\n", "",
             "log lossy");
  expect_run(run_kelvo(dir.path(), {"ci", "log", run, "a.sh.log"}), 1, "",
             "error: ci " + run + " a.sh.log: not found\n", "log .log.log");
  expect_run(run_kelvo(dir.path(), {"ci", "log", run, "big"}), 1, "",
             "error: big.log: file over 256 KiB cap\n", "log over cap");
  expect_run(run_kelvo(dir.path(), {"ci", "log", "bare"}), 0, "", "", "log without steps");
  expect_run(run_kelvo(dir.path(), {"ci", "log", "nope"}), 1, "", "error: ci nope: not found\n",
             "log missing run");
  expect_run(run_kelvo(dir.path(), {"ci", "log", run}), 0,
             "== .hidden ==\nh\n== a.sh.log ==\nA1\nA2\n== b.sh.log ==\nB\xEF\xBF\xBD\n"
             "== big.log ==\n" +
                 std::string(300000, 'x') + "\n== notes.txt ==\n\n",
             "", "log all");
}

TEST(CiInspect, WordsThatCouldLeaveTheRunsDirectory) {
  TempDir dir;
  dir.write(".brelt/ci/runs/r/summary.md", "x\n");
  dir.write(".brelt/ci/x/summary.md", "outside\n");
  const std::string bad = "usage: bad id (try: kelvo ci VERB --help)\n";
  const std::vector<std::vector<std::string>> words = {{"../x"}, {"a/b"}, {"--", "-x"},
                                                       {"   "},  {".."},  {"a\\b"}};
  for (const auto& w : words) {
    for (const std::string verb : {"view", "log", "rerun"}) {
      std::vector<std::string> args = {"ci", verb};
      args.insert(args.end(), w.begin(), w.end());
      std::string want = bad;
      want.replace(want.find("VERB"), 4, verb);
      expect_run(run_kelvo(dir.path(), args), 2, "", want, verb + " " + w.back());
    }
    std::vector<std::string> args = {"ci", "log", "r"};
    args.insert(args.end(), w.begin(), w.end());
    expect_run(run_kelvo(dir.path(), args), 2, "", "usage: bad id (try: kelvo ci log --help)\n",
               "log step " + w.back());
  }
  EXPECT_EQ(run_names(dir), std::vector<std::string>{"r"});
}

TEST(CiInspect, RerunStartsAFreshRun) {
  TempDir dir;
  write_step(dir, "a", "#!/bin/sh\necho a\n");
  ASSERT_EQ(run_kelvo(dir.path(), {"ci", "run"}).code, 0);
  const std::string first = run_names(dir).front();
  const RunResult r = run_kelvo(dir.path(), {"ci", "rerun", first});
  const auto runs = run_names(dir);
  ASSERT_EQ(runs.size(), 2u);
  expect_run(r, 0, runs[1] + " pass\n", "", "rerun");
  expect_run(run_kelvo(dir.path(), {"ci", "rerun", "nope"}), 1, "", "error: ci nope: not found\n",
             "rerun missing");
  const RunResult again = run_kelvo(dir.path(), {"ci", "rerun", "--json", "--jq", ".verdict"});
  EXPECT_EQ(run_names(dir).size(), 3u);
  expect_run(again, 0, "\"pass\"\n", "", "rerun without a run");
}

TEST(CiInspect, VerbHelp) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run",
       "kelvo ci run: scripts\nusage: kelvo ci run [--docker] [--continue-on-error] [pr]\n"
       "contract: kelvo --skill\n"},
      {"list", "kelvo ci list: runs\nusage: kelvo ci list\ncontract: kelvo --skill\n"},
      {"view", "kelvo ci view: summary\nusage: kelvo ci view <run>\ncontract: kelvo --skill\n"},
      {"log", "kelvo ci log: output\nusage: kelvo ci log <run> [step]\ncontract: kelvo --skill\n"},
      {"rerun", "kelvo ci rerun: retry\nusage: kelvo ci rerun [run]\ncontract: kelvo --skill\n"},
      {"cancel", "kelvo ci cancel: stop\nusage: kelvo ci cancel\ncontract: kelvo --skill\n"},
  };
  for (const auto& [verb, text] : cases) {
    expect_run(run_kelvo(dir.path(), {"ci", verb, "--help"}), 0, text, "", verb);
    expect_run(run_kelvo(dir.path(), {"ci", verb, "x", "-h"}), 0, text, "", verb + " -h");
  }
}

}  // namespace
}  // namespace kelvo::e2e
