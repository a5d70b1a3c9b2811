// The whole workflow as a user runs it on a real git repository: a tracker set up with init, an
// issue, a branch turned into a pull request that links it, a review, CI over the pull request,
// the light gate and the full gate, the user's own fast-forwards, a release built from its tag,
// viewed and installed as a dry run. Every output is compared whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ci_helpers.h"
#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// A YAML scalar as the emitter writes it: quoted when it would read back as a number.
std::string unquoted(std::string s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
  return s;
}

class Workflow : public ::testing::Test {
 protected:
  void SetUp() override {
    RunSpec probe;
    probe.argv = {"git", "--version"};
    auto found = run_process(probe);
    if (!found.ok() || !found->status.success()) {
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << "git is not installed";
      GTEST_SKIP() << "git is not installed";
    }
    fs::create_directories(tmp());
  }

  fs::path tmp() const { return dir.path() / "tmp"; }

  RunResult kelvo(const std::vector<std::string>& args, const std::string& in = "") const {
    return run_kelvo(dir.path(), args, {in, {{"TMPDIR", tmp().string()}}, ""});
  }

  // A shell command in the repository; the test fails when it does. Returns its output.
  std::string sh(const std::string& script) const { return sh_in(dir.path(), script); }
  std::string line(const std::string& script) const {
    std::string out = sh(script);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void executable(const std::string& rel, const std::string& text) const {
    dir.write(rel, text);
    fs::permissions(dir.path() / rel, fs::perms(0755));
  }

  // The one entry of a store directory that a command has just made.
  std::vector<std::string> entries(const std::string& rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / rel, ec)) {
      const std::string name = e.path().filename().string();
      if (name.front() != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // No scratch checkout registered with git, nothing left in the temporary directory.
  void expect_no_scratch(const std::string& what) const {
    EXPECT_EQ(sh("git worktree list --porcelain | grep -c '^worktree '"), "1\n") << what;
    EXPECT_TRUE(fs::is_empty(tmp())) << what;
  }

  TempDir dir;
};

TEST_F(Workflow, FromAnIssueToAnInstalledRelease) {
  // A small project with its own installer.
  sh("git init -q -b main && git config user.email dev@example.com && git config user.name Dev");
  dir.write("app.txt", "hello\n");
  dir.write(".gitignore", "/tmp/\n");
  executable("install.sh", "#!/bin/sh\necho \"$1 $KELVO_RELEASE_SHA\" >> install.log\n");
  sh("git add -A && git commit -q -m start");

  // init sets the tracker up and says nothing.
  expect_run(kelvo({"init"}), 0, "", "", "init");
  EXPECT_EQ(dir.read(".gitignore"),
            "/tmp/\n.brelt/ci/runs/\n.brelt/releases/out/\n*.tmp\n.brelt/**/*.tmp.[0-9]*-[0-9]*\n");
  // CI steps and a release build script, committed with the tracker.
  executable(".brelt/ci/steps/10-build", "#!/bin/sh\necho \"build: $(wc -l < app.txt) line(s)\"\n");
  executable(".brelt/ci/steps/20-test", "#!/bin/sh\ngrep -q hello app.txt && echo 'test: ok'\n");
  executable(".brelt/releases/build/10-dist", "#!/bin/sh\ncp app.txt \"$OUT/app-$VERSION.txt\"\n");
  sh("git add -A && git commit -q -m tracker");

  // An issue.
  RunResult r = kelvo({"issue", "create", "--title", "Greet twice", "--body", "Say it twice."});
  const std::vector<std::string> issues = entries(".brelt/issues");
  ASSERT_EQ(issues.size(), 1u);
  const std::string issue = issues[0];
  const std::string issue_created =
      line_value(dir.read(".brelt/issues/" + issue + "/issue.md"), "created");
  expect_run(r, 0,
             "{\"number\":1,\"title\":\"Greet twice\",\"state\":\"open\",\"labels\":[],"
             "\"assignees\":[],\"milestone\":null,\"body\":\"Say it twice.\\n\",\"createdAt\":\"" +
                 issue_created + "\",\"comments\":0}\n",
             "", "issue create");

  // A branch with a commit, and its pull request linking the issue.
  sh("git checkout -q -b greet && printf 'hello\\nhello\\n' > app.txt && git commit -q -am greet "
     "&& git checkout -q main");
  const std::string patch = sh("git format-patch main..greet --stdout");
  r = kelvo({"pr", "create", "--base", "main", "--head", "greet", "--issue", issue, "--title",
             "Greet twice"});
  std::vector<std::string> prs = entries(".brelt/prs");
  ASSERT_EQ(prs.size(), 1u);
  const std::string pr = prs[0];
  expect_run(r, 0, pr + "\n", "", "pr create");
  const std::string pr_file = dir.read(".brelt/prs/" + pr + "/pr.md");
  const std::string pr_created = line_value(pr_file, "created");
  EXPECT_EQ(pr_file, "---\nid: " + pr +
                         "\ntitle: Greet twice\nstate: open\nbase: main\nhead: greet\n"
                         "draft: false\nissues:\n- " +
                         issue + "\nci: null\ncreated: " + pr_created + "\nupdated: null\n---\n");
  expect_run(kelvo({"pr", "diff", "1"}), 0, patch, "", "pr diff");

  // A review.
  r = kelvo({"pr", "review", "1", "--body", "Looks right.", "--state", "approved"});
  const std::vector<std::string> reviews = entries(".brelt/prs/" + pr + "/reviews");
  ASSERT_EQ(reviews.size(), 1u);
  const std::string review = reviews[0].substr(0, reviews[0].size() - 3);
  expect_run(r, 0, review + "\n", "", "pr review");
  const std::string review_file = dir.read(".brelt/prs/" + pr + "/reviews/" + reviews[0]);
  EXPECT_EQ(review_file, "---\nid: " + review + "\nauthor: null\nstate: approved\ncreated: " +
                             line_value(review_file, "created") + "\n---\nLooks right.");

  // CI over the pull request: its checks turn completed and successful.
  r = kelvo({"ci", "run", pr});
  const std::vector<std::string> runs = run_names(dir);
  ASSERT_EQ(runs.size(), 1u);
  const std::string run = runs[0];
  expect_run(r, 0, run + " pass\n", "", "ci run");
  expect_run(kelvo({"ci", "log", run, "10-build"}), 0, "build: 1 line(s)\n", "", "ci log build");
  expect_run(kelvo({"ci", "log", run, "20-test"}), 0, "test: ok\n", "", "ci log test");
  r = kelvo({"ci", "view", run});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(masked(r.out, run),
            "---\nrun: RUN\nverdict: pass\ncreated: C\nsteps:\n"
            "  - name: 10-build\n    exit: 0\n    duration_ms: D\n"
            "  - name: 20-test\n    exit: 0\n    duration_ms: D\n---\npass.\n");
  const std::string pr_view_head = "{\"number\":1,\"title\":\"Greet twice\",\"state\":\"";
  const std::string pr_view_mid =
      "\",\"base\":\"main\",\"head\":\"greet\",\"draft\":false,\"databaseId\":\"" + pr + "\"";
  expect_run(kelvo({"pr", "list", "--json"}), 0,
             pr_view_head + "open" + pr_view_mid +
                 ",\"status\":\"completed\",\"conclusion\":\"success\",\"createdAt\":\"" +
                 pr_created + "\"}\n",
             "", "checks after ci run");

  // The light gate: the patch applies to main; the pull request is merged and a record says
  // so. Integrating the branch is the user's own fast-forward.
  const std::string identity = line(
      "git format-patch main..greet --stdout | git patch-id "
      "--stable | cut -d' ' -f1");
  expect_run(kelvo({"pr", "merge", "1"}), 0, "merged " + pr + "\n", "", "pr merge");
  const std::vector<std::string> merges = entries(".brelt/merges");
  ASSERT_EQ(merges.size(), 1u);
  const std::string merge_file = dir.read(".brelt/merges/" + merges[0]);
  EXPECT_EQ(merge_file, "---\npr: " + pr + "\napplied: true\nverdict: pass\nresolved: []\n" +
                            "created: " + line_value(merge_file, "created") +
                            "\n---\nclean apply\npatch: " + identity + "\n");
  expect_run(kelvo({"pr", "list"}), 0, "1  merged  Greet twice\n", "", "pr list merged");
  // The gate never touched the repository: main is where it was until the user moves it.
  EXPECT_EQ(dir.read("app.txt"), "hello\n");
  sh("git merge -q --ff-only greet");
  EXPECT_EQ(dir.read("app.txt"), "hello\nhello\n");
  expect_no_scratch("light gate");

  // A second change through the full gate: it applies the branch's patch to main in a
  // scratch checkout, runs the CI steps there and commits; the user fast-forwards to that
  // commit.
  sh("git checkout -q -b shout && printf 'hello\\nhello\\nHELLO\\n' > app.txt && "
     "git commit -q -am shout && git checkout -q main");
  const std::string identity2 = line(
      "git format-patch main..shout --stdout | git patch-id "
      "--stable | cut -d' ' -f1");
  r = kelvo(
      {"pr", "create", "--base", "main", "--head", "shout", "--issue", issue, "--title", "Shout"});
  prs = entries(".brelt/prs");
  ASSERT_EQ(prs.size(), 2u);
  const std::string pr2 = prs[0] == pr ? prs[1] : prs[0];
  expect_run(r, 0, pr2 + "\n", "", "pr create shout");
  const std::string main_before = line("git rev-parse main");
  expect_run(kelvo({"merge", "shout"}), 0, "merged " + pr2 + "\n", "", "merge");
  const std::vector<std::string> merges2 = entries(".brelt/merges");
  ASSERT_EQ(merges2.size(), 2u);
  const std::string record2 =
      dir.read(".brelt/merges/" + (merges2[0] == merges[0] ? merges2[1] : merges2[0]));
  // The commit id is the body's "applied:" line, below the front matter's "applied: true".
  const std::string commit = line_value(record2.substr(record2.find("\n---\n") + 4), "applied");
  ASSERT_EQ(commit.size(), 40u) << record2;
  EXPECT_EQ(record2, "---\npr: " + pr2 + "\napplied: true\nverdict: pass\nresolved: []\n" +
                         "created: " + line_value(record2, "created") +
                         "\n---\napplied: " + commit + "\npatch: " + identity2 + "\npass.\n");
  // The commit is main's next one, made by the gate; the user's checkout is untouched.
  EXPECT_EQ(line("git rev-parse " + commit + "^"), main_before);
  EXPECT_EQ(line("git log -1 --format=%s " + commit), "merge " + pr2);
  EXPECT_EQ(sh("git show " + commit + ":app.txt"), "hello\nhello\nHELLO\n");
  EXPECT_EQ(line("git rev-parse main"), main_before);
  EXPECT_EQ(dir.read("app.txt"), "hello\nhello\n");
  sh("git merge -q --ff-only " + commit);
  EXPECT_EQ(dir.read("app.txt"), "hello\nhello\nHELLO\n");
  EXPECT_EQ(line("git rev-parse main"), commit);
  expect_run(kelvo({"pr", "list"}), 0, "1  merged  Greet twice\n2  merged  Shout\n", "",
             "pr list after both gates");
  expect_run(kelvo({"pr", "list", "--json", "--jq",
                    "select(.number == 2) | [.state, .status, "
                    ".conclusion] | join(\" \")"}),
             0, "\"merged completed success\"\n", "", "checks after the full gate");
  // The gate's record counts as landed: the same patch again is reported, not gated.
  expect_run(kelvo({"merge", "shout"}), 0, "already landed: " + pr2 + "\n", "", "merge again");
  EXPECT_EQ(entries(".brelt/merges").size(), 2u);
  expect_no_scratch("full gate");

  // A release of what main holds now, built from its tag.
  sh("git tag v1.0");
  const std::string head = line("git rev-parse --short HEAD");
  r = kelvo({"release", "create", "v1.0", "--notes", "-", "--title", "First"}, "Greets twice.");
  const std::string release_file = dir.read(".brelt/releases/v1.0.md");
  const std::string release_created = line_value(release_file, "created");
  EXPECT_EQ(unquoted(line_value(release_file, "sha")), head);
  const std::string sums = sh("cd .brelt/releases/out/v1.0 && sha256sum app-v1.0.txt");
  const std::string body = "Greets twice.\n\n## sha256\n" + sums;
  EXPECT_EQ(release_file, "---\nversion: v1.0\ntitle: First\ncreated: " + release_created +
                              "\nsha: " + line_value(release_file, "sha") + "\n---\n" + body);
  std::string body_json = body;
  for (size_t at; (at = body_json.find('\n')) != std::string::npos;) {
    body_json.replace(at, 1, "\\n");
  }
  expect_run(r, 0,
             "{\"version\":\"v1.0\",\"title\":\"First\",\"created\":\"" + release_created +
                 "\",\"body\":\"" + body_json + "\",\"status\":\"built\"}\n",
             "", "release create");
  EXPECT_EQ(dir.read(".brelt/releases/out/v1.0/app-v1.0.txt"), "hello\nhello\nHELLO\n");
  expect_no_scratch("release build");

  expect_run(kelvo({"release", "view", "v1.0"}), 0, body, "", "release view");
  expect_run(kelvo({"release", "list"}), 0, "v1.0  " + release_created + "  built\n", "",
             "release list");
  const std::string dry = "would run: ./install.sh v1.0 (checkout of v1.0 @ " + head + ")\n";
  expect_run(kelvo({"release", "install", "--dry-run"}), 0, dry, "", "install dry run newest");
  expect_run(kelvo({"release", "install", "v1.0", "--dry-run"}), 0, dry, "", "install dry run");
  EXPECT_FALSE(dir.exists("install.log"));
  EXPECT_FALSE(dir.exists(".brelt/releases/build/v1.0"));
  expect_no_scratch("end");
}

}  // namespace
}  // namespace kelvo::e2e
