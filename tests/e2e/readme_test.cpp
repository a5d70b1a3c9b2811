// The README's examples, run as a newcomer runs them: every indented line of its "Using it"
// section, in order, as one shell script in an empty directory with kelvo on the search path.
// What they print is compared whole, with ids, times and commit ids put in words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// The indented lines between the "Using it" heading and the next heading, without their
// indent: the commands a reader of that section types.
std::string usage_script(const std::string& readme) {
  const size_t start = readme.find("\n## Using it\n");
  if (start == std::string::npos) return "";
  const size_t end = readme.find("\n## ", start + 1);
  std::istringstream section(readme.substr(start, end - start));
  std::string script;
  for (std::string line; std::getline(section, line);) {
    if (line.rfind("    ", 0) == 0) script += line.substr(4) + "\n";
  }
  return script;
}

// What changes from run to run, in words.
std::string in_words(std::string text) {
  const std::pair<const char*, const char*> kinds[] = {
      {"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", "<id>"},
      {"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}[:-][0-9]{2}[:-][0-9]{2}\\.[0-9]{9}Z", "<time>"},
      {"[0-9a-f]{40}", "<commit>"},
      {"@ [0-9a-f]{7,}\\)", "@ <short>)"},
      {"duration_ms: [0-9]+", "duration_ms: <ms>"},
      {"\nDate: [^\n]*", "\nDate: <date>"},
      {"\n-- \n[^\n]*", "\n-- \n<git version>"},
  };
  for (const auto& [pattern, word] : kinds) {
    text = std::regex_replace(text, std::regex(pattern), word);
  }
  return text;
}

bool have_git() {
  RunSpec probe;
  probe.argv = {"git", "--version"};
  auto found = run_process(probe);
  return found.ok() && found->status.success();
}

TEST(Readme, UsageExamplesRunAsWritten) {
  if (!have_git()) {
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "git is not installed";
    GTEST_SKIP() << "git is not installed";
  }
  const std::string script = usage_script(source_file("README.md"));
  ASSERT_NE(script, "");
  TempDir dir;
  fs::create_directories(dir.path() / "tmp");
  RunSpec spec;
  spec.argv = {"sh", "-e", "-c", script};
  spec.cwd = dir.path().string();
  const char* path = std::getenv("PATH");
  spec.env = {{"PATH", fs::path(kelvo_binary()).parent_path().string() + ":" +
                           (path != nullptr ? path : "/usr/bin:/bin")},
              // A newcomer's git knows who they are; no configuration of this machine counts.
              {"HOME", dir.path().string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_AUTHOR_NAME", "Dev"},
              {"GIT_AUTHOR_EMAIL", "dev@example.com"},
              {"GIT_COMMITTER_NAME", "Dev"},
              {"GIT_COMMITTER_EMAIL", "dev@example.com"},
              {"TMPDIR", (dir.path() / "tmp").string()}};
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  auto run = run_process(spec);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->status.success()) << script;
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(
      in_words(run->out),
      R"({"number":1,"title":"Crash on start","state":"open","labels":["bug"],"assignees":[],"milestone":null,"body":"","createdAt":"<time>","comments":0}
#1  open  Crash on start  bug
"Crash on start"
{"id":"<id>","author":null,"body":"seen on 1.2\n","createdAt":"<time>"}
---
run: <time>
verdict: pass
created: <time>
steps:
  - name: 10_test.sh
    exit: 0
    duration_ms: <ms>
---
pass.
== 10_test.sh.log ==
tested
1  open  Fix crash
From <commit> Mon Sep 17 00:00:00 2001
From: Dev <dev@example.com>
Date: <date>
Subject: [PATCH] Fix crash

---
 fix.txt | 1 +
 1 file changed, 1 insertion(+)
 create mode 100644 fix.txt

diff --git a/fix.txt b/fix.txt
new file mode 100644
index 0000000..eaaa2f8
--- /dev/null
+++ b/fix.txt
@@ -0,0 +1 @@
+fixed
-- 
<git version>

<id>
<time> pass
"success"
merged <id>
{"number":1,"title":"Crash on start","state":"closed","labels":["bug"],"assignees":[],"milestone":null,"body":"","createdAt":"<time>","comments":1}
merged <id>
{"version":"v0.1","title":"First","created":"<time>","body":"First release.\n","status":"none"}
v0.1  <time>  none
would run: ./install.sh v0.1 (checkout of v0.1 @ <short>)
)");
  // The user's own fast-forwards took both changes in; nothing of the gates is left.
  RunSpec log;
  log.argv = {"git", "log", "--format=%s", "main"};
  log.cwd = (dir.path() / "demo").string();
  auto history = run_process(log);
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(in_words(history->out), "merge <id>\nFix crash\nstart\n");
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

}  // namespace
}  // namespace kelvo::e2e
