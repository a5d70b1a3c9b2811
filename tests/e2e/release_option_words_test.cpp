// Versions and other words that could read as options: refused at every release verb, and
// every word that reaches git, sha256sum or cargo placed where it cannot be one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "release_fixture.h"

namespace kelvo::e2e {
namespace {

// A version that begins with "-" would reach git, install.sh and sha256sum as an option: it is
// refused at every verb like any other bad name, and release files named so are no releases.
TEST(ReleaseOptionWords, RefusedAtEveryVerb) {
  ScriptProject p;
  const RecordedCalls calls(p);
  p.release("-x", "version: x\ncreated: 2024-01-08T00:00:00Z\n");
  p.release("--version", "version: x\ncreated: 2024-01-09T00:00:00Z\n");
  p.release("v1", "version: v1\ncreated: 2024-01-01T00:00:00Z\n");
  const std::string usage = "usage: kelvo release <create|list|view> [ver] (try: kelvo release ";
  const std::string root = p.path().string();
  const std::string verify = "git -C " + root + " rev-parse --verify --end-of-options v1\n";
  struct Case {
    std::vector<std::string> args;
    std::string in;
    int code;
    std::string out, err, calls, installed;
  };
  const std::vector<Case> cases = {
      {{"create", " -x", "--notes", "-"}, "n\n", 2, "", usage + "create --help)\n", "", ""},
      {{"create", "-", "--notes", "-"}, "n\n", 2, "", usage + "create --help)\n", "", ""},
      {{"view", " --version"}, "", 2, "", usage + "view --help)\n", "", ""},
      {{"install", " -x"}, "", 2, "", usage + "install --help)\n", "", ""},
      {{"install", "--dry-run", " --version"}, "", 2, "", usage + "install --help)\n", "", ""},
      {{"list"}, "", 0, "v1  2024-01-01T00:00:00Z  none\n", "", "", ""},
      // The newest release that is one: v1, not the hand-made files named like options.
      {{"install", "--dry-run"},
       "",
       0,
       "would run: ./install.sh v1 (checkout of v1 (current checkout))\n",
       "",
       verify,
       ""},
      {{"install"},
       "",
       0,
       "install.sh v1 sha= in " + root + "\nran ./install.sh v1\n",
       "",
       verify,
       "v1 \n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"release"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string what = args[1] + " '" + args[2 % args.size()] + "'";
    expect_run(calls.kelvo(args, c.in), c.code, c.out, c.err, what);
    EXPECT_EQ(calls.take(), c.calls) << what;
    EXPECT_EQ(p.read("install.log"), c.installed) << what;
    fs::remove(p.path() / "install.log");
  }
  EXPECT_FALSE(p.dir().exists(".brelt/releases/out"));
  EXPECT_EQ(p.read(".brelt/releases/-x.md"),
            "---\nversion: x\ncreated: 2024-01-08T00:00:00Z\n---\n");
}

// Every word from the user or a record that reaches git, sha256sum or cargo stands after the
// mark that ends the child's options, or, where cargo takes none, cannot begin with "-".
TEST(ReleaseOptionWords, ChildArgumentsEndTheOptions) {
  Project p;
  p.script("build", "#!/bin/sh\nprintf n > \"$OUT/-n\"\n");
  p.write("Cargo.toml", "[package]\nname = \"tool\"\n");
  p.commit("init");
  sh_in(p.path(), "git tag v1");
  // A cargo that records its arguments and puts a program where cargo install would.
  p.write("bin/cargo",
          "#!/bin/sh\necho \"cargo $*\" >> \"$CALLS\"\nmkdir -p -- \"$CARGO_HOME/bin\"\n"
          "printf tool > \"$CARGO_HOME/bin/tool\"\n");
  ::chmod((p.path() / "bin/cargo").c_str(), 0755);
  const RecordedCalls calls(p);
  const std::string root = p.path().string();
  const std::string git = "git -C " + root + " rev-parse ";
  std::string head = sh_in(p.path(), "git rev-parse --short HEAD");
  head.pop_back();
  // The hash of the artifact's content "n".
  const std::string n_hash = "1b16b1df538ba12dc3f97edbb85caa7050d46c148134290feba80f8236c83db9";

  RunResult r = calls.kelvo({"release", "create", "v1", "--notes", "-", "--jq", ".body"}, "x\n");
  expect_run(r, 0, "\"x\\n\\n## sha256\\n" + n_hash + "  -n\\n\"\n", "", "create");
  // The artifact is hashed in the build's own output, before that becomes out/v1.
  EXPECT_EQ(masked_build_dirs(calls.take()),
            git + "--short HEAD\n" + git + "--verify --end-of-options v1\n" + "sha256sum -- " +
                root + "/.brelt/releases/out/.kelvo-build-<pid>/-n\n");
  p.expect_no_scratch("create");

  // The pin: the version, then the recorded commit.
  r = calls.kelvo({"release", "install", "--dry-run", "v1"}, "", {{"CARGO_HOME", "/c"}});
  expect_run(
      r, 0,
      "would run: cargo install --locked --path <checkout of v1 @ " + head + "> to /c/bin/tool\n",
      "", "pin");
  EXPECT_EQ(calls.take(), git + "--verify --end-of-options v1\n" + git +
                              "--verify --end-of-options " + head + "\n");

  // A relative CARGO_HOME that begins with "-" puts the program at a path sha256sum is given
  // after "--"; cargo's --path is the repository directory, which is absolute.
  r = calls.kelvo({"release", "install", "main"}, "", {{"CARGO_HOME", "-home"}});
  const std::string tool_sha = sh_in(p.path(), "sha256sum -- -home/bin/tool | cut -c1-64");
  expect_run(r, 0, "installed -home/bin/tool " + tool_sha.substr(0, 64) + " main\n", "", "main");
  EXPECT_EQ(calls.take(),
            "cargo install --locked --path " + root + "\nsha256sum -- -home/bin/tool\n");
}

}  // namespace
}  // namespace kelvo::e2e
