// release install as a user meets it: dry runs that name the pin, install.sh given the pin,
// cargo's arguments and install targets through a fake and the real cargo, the checkout a
// killed install left, and the errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ci_helpers.h"
#include "harness.h"
#include "release_fixture.h"

namespace kelvo::e2e {
namespace {

TEST(ReleaseInstall, DryRunsNameThePin) {
  ScriptProject p;
  sh_in(p.path(), "git tag v2");
  p.release("v1", "version: v1\ncreated: 2024-01-01T00:00:00Z\nsha: '" + p.head + "'\n");
  p.release("v2", "version: v2\ncreated: 2024-01-02T00:00:00Z\nsha: '0000000'\n");
  p.release("v3", "version: v3\ncreated: 2024-01-03T00:00:00Z\n");
  p.release("v4", "version: v4\ncreated: 2024-01-04T00:00:00Z\nsha: not-well-formed\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"v1"}, "would run: ./install.sh v1 (checkout of v1 @ " + p.head + ")\n"},
      {{"v2"}, "would run: ./install.sh v2 (checkout of v2)\n"},
      {{"v3"}, "would run: ./install.sh v3 (checkout of v3 (current checkout))\n"},
      {{"v4"}, "would run: ./install.sh v4 (checkout of v4 (current checkout))\n"},
      // The newest release by created time; dry-run lines stay text with --json.
      {{}, "would run: ./install.sh v4 (checkout of v4 (current checkout))\n"},
      {{"--json"}, "would run: ./install.sh v4 (checkout of v4 (current checkout))\n"},
      {{" main "}, "would run: ./install.sh main\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"release", "install", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(p.kelvo(args), 0, c.out, "", c.out);
  }
  EXPECT_FALSE(p.dir().exists("install.log"));
  EXPECT_FALSE(p.dir().exists(".brelt/releases/build"));
}

TEST(ReleaseInstall, MainDryRunRunsNoGit) {
  ScriptProject p;
  // A git that leaves a mark when anything runs it.
  p.write("bin/git", "#!/bin/sh\ntouch \"$(dirname \"$0\")/git-ran\"\nexit 1\n");
  ::chmod((p.path() / "bin/git").c_str(), 0755);
  const std::string path_env = (p.path() / "bin").string() + ":/usr/bin:/bin";
  expect_run(p.kelvo({"release", "install", "main", "--dry-run"}, "", {}, path_env), 0,
             "would run: ./install.sh main\n", "", "main dry run");
  EXPECT_FALSE(p.dir().exists("bin/git-ran"));
}

TEST(ReleaseInstall, InstallScriptGetsThePin) {
  ScriptProject p;
  sh_in(p.path(), "git tag v2");
  p.release("v1", "version: v1\ncreated: 2024-01-01T00:00:00Z\nsha: '" + p.head + "'\n");
  // A recorded sha that git does not know still reaches the script, although the tag exists.
  p.release("v2", "version: v2\ncreated: 2024-01-02T00:00:00Z\nsha: '0000000'\n");
  p.release("v3", "version: v3\ncreated: 2024-01-03T00:00:00Z\n");
  const std::string cwd = p.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string out, log;
  };
  const std::vector<Case> cases = {
      {{"v1"},
       "install.sh v1 sha=" + p.head + " in " + cwd + "\nran ./install.sh v1\n",
       "v1 " + p.head + "\n"},
      {{"v2"}, "install.sh v2 sha=0000000 in " + cwd + "\nran ./install.sh v2\n", "v2 0000000\n"},
      {{"v3", "--json"},
       "install.sh v3 sha= in " + cwd +
           "\n{\"path\":\"./"
           "install.sh\",\"sha256\":\"\",\"ref\":\"v3\",\"method\":\"install.sh\"}\n",
       "v3 \n"},
      {{}, "install.sh v3 sha= in " + cwd + "\nran ./install.sh v3\n", "v3 \n"},
      {{"main", "--json", "--jq", ".ref"},
       "install.sh main sha=main in " + cwd + "\n\"main\"\n",
       "main main\n"},
  };
  for (const Case& c : cases) {
    fs::remove(p.path() / "install.log");
    std::vector<std::string> args = {"release", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(p.kelvo(args), 0, c.out, "", c.out);
    EXPECT_EQ(p.read("install.log"), c.log);
  }
  // Release installs made their staging directories; the main install made none.
  for (const char* v : {"v1", "v2", "v3"}) {
    EXPECT_TRUE(fs::is_directory(p.path() / ".brelt/releases/build" / v)) << v;
  }
  EXPECT_FALSE(p.dir().exists(".brelt/releases/build/main"));

  // A failing script, and one that is not executable.
  p.write("install.sh", "#!/bin/sh\nexit 4\n");
  expect_run(p.kelvo({"release", "install", "v1"}), 1, "", "error: install failed\n", "fails");
  ::chmod((p.path() / "install.sh").c_str(), 0644);
  expect_run(p.kelvo({"release", "install", "main"}), 1, "", "error: install failed\n", "noexec");
}

TEST(ReleaseInstall, Errors) {
  TempDir dir;
  const std::string hint = " (try: kelvo release install --help)\n";
  expect_run(run_kelvo(dir.path(), {"release", "install"}), 1, "", "error: no releases\n", "none");
  dir.write(".brelt/releases/broken.md", "---\nversion: [\n---\n");
  expect_run(run_kelvo(dir.path(), {"release", "install"}), 1, "", "error: no releases\n",
             "none load");
  expect_run(run_kelvo(dir.path(), {"release", "install", "v9"}), 2, "",
             "usage: no such release: v9" + hint, "no such");
  expect_run(run_kelvo(dir.path(), {"release", "install", "broken"}), 2, "",
             "usage: no such release: broken" + hint, "broken");
  expect_run(run_kelvo(dir.path(), {"release", "install", "../x"}), 1, "",
             "error: ../x: escapes releases\n", "escapes");
  expect_run(run_kelvo(dir.path(), {"release", "install", "a", "b"}), 2, "",
             "usage: kelvo release install [ver|main] [--dry-run]" + hint, "two words");
  dir.write(".brelt/releases/v1.md", "---\nversion: v1\ncreated: 2024-01-01T00:00:00Z\n---\n");
  const std::string none = "error: no installer for this project (install.sh or Cargo.toml)\n";
  expect_run(run_kelvo(dir.path(), {"release", "install", "v1"}), 1, "", none, "no installer");
  expect_run(run_kelvo(dir.path(), {"release", "install", "main", "--dry-run"}), 1, "", none,
             "no installer main");
  // An install.sh that is a directory is no installer.
  fs::create_directories(dir.path() / "install.sh");
  expect_run(run_kelvo(dir.path(), {"release", "install", "main"}), 1, "", none, "dir");
}

TEST(ReleaseInstall, CargoDryRunsAndInstallTargets) {
  CargoProject p;
  const std::string root = p.path().string();
  std::string head = sh_in(p.path(), "git rev-parse --short HEAD");
  head.pop_back();
  // One release for each pin label: a recorded sha git knows, a tag (v1), neither.
  p.write(".brelt/releases/v0.md",
          "---\nversion: v0\ncreated: 2023-01-01T00:00:00Z\nsha: '" + head + "'\n---\n");
  p.write(".brelt/releases/v9.md",
          "---\nversion: v9\ncreated: 2023-01-02T00:00:00Z\nsha: ffff\n---\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"v1"},
       {{"CARGO_HOME", "/c"}, {"HOME", "/h"}},
       0,
       "would run: cargo install --locked --path <checkout of v1> to /c/bin/new-name\n",
       ""},
      {{"v0"},
       {{"CARGO_HOME", "/c"}},
       0,
       "would run: cargo install --locked --path <checkout of v0 @ " + head +
           "> to /c/bin/new-name\n",
       ""},
      {{"v9"},
       {{"CARGO_HOME", "/c"}},
       0,
       "would run: cargo install --locked --path <checkout of v9 (current checkout)> to "
       "/c/bin/new-name\n",
       ""},
      {{"main"},
       {{"CARGO_HOME", ""}, {"HOME", "/h"}},
       0,
       "would run: cargo install --locked --path " + root + " (main) to /h/.cargo/bin/new-name\n",
       ""},
      {{}, {{"CARGO_HOME", ""}, {"HOME", ""}}, 1, "", "error: no home\n"},
      {{"main"}, {{"CARGO_HOME", ""}, {"HOME", ""}}, 1, "", "error: no home\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"release", "install", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(p.kelvo(args, "", c.env), c.code, c.out, c.err, c.out + c.err);
  }
  // HOME and CARGO_HOME unset altogether.
  const std::string out = sh_in(p.path(), "env -u HOME -u CARGO_HOME " + kelvo_binary() +
                                              " release install --dry-run main 2>&1; echo $?");
  EXPECT_EQ(out, "error: no home\n1\n");
  const std::string would = "would run: cargo install --locked --path " + root + " (main) to ";
  struct EnvCase {
    std::string env, out;
  };
  for (const EnvCase& c : std::vector<EnvCase>{
           {"env -u CARGO_HOME HOME=/h", would + "/h/.cargo/bin/new-name\n0\n"},
           {"env -u HOME CARGO_HOME=/c", would + "/c/bin/new-name\n0\n"},
           {"env CARGO_HOME=\"$(printf '/c\\377')\" HOME=/h",
            would + "/h/.cargo/bin/new-name\n0\n"},
           {"env -u CARGO_HOME HOME=\"$(printf '/h\\377')\"", "error: no home\n1\n"},
       }) {
    EXPECT_EQ(sh_in(p.path(),
                    c.env + " " + kelvo_binary() + " release install --dry-run main 2>&1; echo $?"),
              c.out)
        << c.env;
  }

  // Odd manifests fall back to the name "kelvo".
  const std::vector<std::pair<std::string, std::string>> manifests = {
      {"[package]\nname = \"has blank\"\n", "kelvo"},
      {"[package]\nname = \"pkg\"\n[[bin]]\nname = \"unclosed\n", "kelvo"},
      {"[package]\nname = \"../../escape\"\n", "kelvo"},
      {"[package]\nname = \"caf\xE9\"\n", "kelvo"},
      {"[package]\nname = \"big\"\n" + std::string(65536, '#'), "kelvo"},
      {"[package]\nname = \"fits\"\n" + std::string(65536 - 24, '#'), "fits"},
      {"[package]\r\nname = \"crlf\"\r\n", "crlf"},
      {"[[bin]]\nname = \"bin-first\"\n[package]\nname = \"pkg\"\n", "bin-first"},
      {"[package]\nname = \"first\"\nname = \"second\"\n", "first"},
      {"[package]\nname = \"p\"\n[[bin]]\nname = \"no-final-lf\"", "no-final-lf"},
      {"  [package]  \n  name   =\"a.b_c-1\"  # the program\n", "a.b_c-1"},
      {"[dependencies]\nname = \"dep\"\n[package]\nversion = \"1\"\n", "kelvo"},
      {"[package.metadata]\nname = \"meta\"\n", "kelvo"},
      {"[package]\nname = 'single'\n", "kelvo"},
      {"[package]\nnamespace = \"ns\"\n", "kelvo"},
      {"[package]\nname = \"\"\n", "kelvo"},
      {"[package]\nname = \"" + std::string(64, 'n') + "\"\n", std::string(64, 'n')},
      {"[package]\nname = \"" + std::string(65, 'n') + "\"\n", "kelvo"},
      {"[package]\nname = \"a/b\"\n", "kelvo"},
      {"", "kelvo"},
  };
  for (const auto& [text, name] : manifests) {
    p.write("Cargo.toml", text);
    expect_run(
        p.kelvo({"release", "install", "--dry-run", "main"}, "", {{"CARGO_HOME", "/c"}}), 0,
        "would run: cargo install --locked --path " + root + " (main) to /c/bin/" + name + "\n", "",
        name);
  }
}

// A cargo that records how it was run and installs a small file where cargo would.
// A pinned install killed while cargo builds its checkout leaves that checkout behind; the
// next pinned install removes it before it makes its own.
TEST(ReleaseInstall, APinnedInstallRemovesAKilledOnesCheckout) {
  CargoProject p;
  p.write("bin/cargo",
          "#!/bin/sh\nif [ -n \"$READY\" ]; then echo $$ > \"$READY.tmp\" && mv \"$READY.tmp\" "
          "\"$READY\"; exec sleep 60; fi\nmkdir -p \"$CARGO_HOME/bin\"\n"
          "printf x > \"$CARGO_HOME/bin/old-name\"\n");
  ::chmod((p.path() / "bin/cargo").c_str(), 0755);
  const fs::path home = p.path() / "cargo-home";
  const fs::path ready = p.path() / "ready";
  const std::string path_env = (p.path() / "bin").string() + ":/usr/bin:/bin";
  RunSpec spec = kelvo_spec(p.path(), {"release", "install", "v1"});
  spec.env = {{"TMPDIR", p.tmp().string()},
              {"CARGO_HOME", home.string()},
              {"READY", ready.string()},
              {"PATH", path_env}};
  Process kelvo;
  ASSERT_TRUE(kelvo.start(spec).ok());
  ASSERT_TRUE(wait_for_file(ready));
  const std::string pid = std::to_string(kelvo.pid());
  ::kill(kelvo.pid(), SIGKILL);
  ASSERT_TRUE(kelvo.wait().ok());
  ::kill(std::stoi(p.read("ready")), SIGKILL);
  // The checkout, and the record of the mark cargo carried.
  EXPECT_EQ(sh_in(p.tmp(), "ls -A"), "kelvo-build-" + pid + "-1\nkelvo-rel-" + pid + "-v1-0\n");

  const RunResult r =
      p.kelvo({"release", "install", "v1"}, "", {{"CARGO_HOME", home.string()}}, path_env);
  const std::string x_hash = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
  expect_run(r, 0, "installed " + (home / "bin/old-name").string() + " " + x_hash + " v1\n", "",
             "next install");
  p.expect_no_scratch("next install");
}

// An install killed outright while its installer runs leaves the installer running, and what
// the installer started in the background: the next install of any form, or the next create,
// stops both before it goes on. The killed install's processes carry the test's mark,
// LEFT_MARK.
TEST(ReleaseInstall, WhatAKilledInstallsInstallerStartedGoesWithTheNextInstallOrCreate) {
  struct Case {
    bool cargo;
    std::vector<std::string> killed, next;
    std::string out;  // "HOME" stands for the cargo home
  };
  const std::string x_hash = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
  const std::vector<std::string> create = {"release",  "create", "v9",     "--notes",
                                           "notes.md", "--jq",   ".status"};
  const std::vector<Case> cases = {
      {false,
       {"release", "install", "v1"},
       {"release", "install", "main"},
       "install.sh main\nran ./install.sh main\n"},
      {false,
       {"release", "install", "main"},
       {"release", "install"},
       "install.sh v1\nran ./install.sh v1\n"},
      {false, {"release", "install", "v1"}, create, "\"built\"\n"},
      // Unpinned, then pinned to the tag v1.
      {true,
       {"release", "install", "main"},
       {"release", "install", "v1"},
       "installed HOME/bin/old-name " + x_hash + " v1\n"},
      {true, {"release", "install", "v1"}, create, "\"built\"\n"},
  };
  // With READY set, the installer leaves a sleep behind and sleeps itself.
  const std::string hold =
      "if [ -n \"$READY\" ]; then sleep 300 & : > \"$READY\"; exec sleep 300; fi\n";
  const auto run = [&](const Case& c, const Project& p) {
    const std::string what = args_label(c.killed) + " then " + args_label(c.next);
    p.write("notes.md", "n\n");
    p.script("10-a", "#!/bin/sh\necho a > \"$OUT/a\"\n");
    const std::string path_env = (p.path() / "bin").string() + ":/usr/bin:/bin";
    const fs::path home = p.path() / "cargo-home";
    kill_then_next(p, c.killed, {{"CARGO_HOME", home.string()}, {"PATH", path_env}}, c.next, c.out,
                   what);
  };
  for (const Case& c : cases) {
    if (c.cargo) {
      CargoProject p;
      p.write("bin/cargo", "#!/bin/sh\n" + hold +
                               "mkdir -p \"$CARGO_HOME/bin\"\n"
                               "printf x > \"$CARGO_HOME/bin/old-name\"\n");
      ::chmod((p.path() / "bin/cargo").c_str(), 0755);
      run(c, p);
    } else {
      ScriptProject p;
      p.release("v1", "version: v1\ncreated: 2024-01-01T00:00:00Z\n");
      p.write("install.sh", "#!/bin/sh\n" + hold + "echo \"install.sh $1\"\n");
      run(c, p);
    }
  }
}

TEST(ReleaseInstall, CargoArgumentsThroughAFake) {
  CargoProject p;
  p.write("bin/cargo",
          "#!/bin/sh\nmkdir -p \"$CARGO_HOME/bin\"\necho \"$* | $(pwd)\" >> \"$CARGO_HOME/calls\"\n"
          "name=$(sed -n 's/^name = \"\\(.*-name\\)\"$/\\1/p' \"$4/Cargo.toml\")\n"
          "printf %s \"$name\" > \"$CARGO_HOME/bin/$name\"\n"
          "exit $FAKE_CARGO_EXIT\n");
  ::chmod((p.path() / "bin/cargo").c_str(), 0755);
  const fs::path home = p.path() / "cargo-home";
  const std::string path_env = (p.path() / "bin").string() + ":/usr/bin:/bin";
  const auto env = [&](const std::string& code) {
    return std::vector<std::pair<std::string, std::string>>{{"CARGO_HOME", home.string()},
                                                            {"FAKE_CARGO_EXIT", code}};
  };
  const auto sha = [](const std::string& text) {
    return sh_in(fs::temp_directory_path(), "printf %s '" + text + "' | sha256sum | cut -c1-64")
        .substr(0, 64);
  };
  // Pinned to the tag: cargo builds a scratch checkout, and the program name is the tag's.
  RunResult r = p.kelvo({"release", "install", "v1"}, "", env("0"), path_env);
  expect_run(r, 0,
             "installed " + (home / "bin/old-name").string() + " " + sha("old-name") + " v1\n", "",
             "pinned");
  const std::string calls = p.read("cargo-home/calls");
  EXPECT_EQ(calls.substr(0, calls.find(p.tmp().string())), "install --locked --path ");
  EXPECT_NE(calls.find("/kelvo-rel-"), std::string::npos) << calls;
  EXPECT_EQ(calls.substr(calls.find(" | ")), " | " + p.path().string() + "\n");
  p.expect_no_scratch("pinned fake");
  EXPECT_TRUE(fs::is_directory(p.path() / ".brelt/releases/build/v1"));

  // The current checkout as main, with JSON.
  r = p.kelvo({"release", "install", "main", "--json"}, "", env("0"), path_env);
  expect_run(r, 0,
             "{\"path\":" + js((home / "bin/new-name").string()) + ",\"sha256\":\"" +
                 sha("new-name") + "\",\"ref\":\"main\",\"method\":\"compile\"}\n",
             "", "main");
  // A failing cargo, also pinned: the scratch checkout is gone all the same.
  r = p.kelvo({"release", "install", "v1"}, "", env("101"), path_env);
  expect_run(r, 1, "", "error: install failed\n", "failing cargo");
  p.expect_no_scratch("failing fake");
  // No cargo at all.
  r = p.kelvo({"release", "install", "main"}, "", env("0"), "/nonexistent");
  expect_run(r, 1, "", "error: install failed\n", "no cargo");
  // A program that cargo did not place has an empty hash.
  p.write("bin/cargo", "#!/bin/sh\nexit 0\n");
  r = p.kelvo({"release", "install", "main"}, "",
              {{"CARGO_HOME", (p.path() / "elsewhere").string()}}, path_env);
  expect_run(r, 0, "installed " + (p.path() / "elsewhere/bin/new-name").string() + "  main\n", "",
             "not placed");
}

// The Debian cargo, offline, with its home in the test's directory: the tag's sources are
// built and the program lands at the install target with its hash.
TEST(ReleaseInstall, RealCargoBuildsThePinnedRevision) {
  const std::string path_env = "/usr/local/bin:/usr/bin:/bin";
  RunSpec probe;
  probe.argv = {"sh", "-c", "PATH=" + path_env + " command -v cargo"};
  auto found = run_process(probe);
  if (!found.ok() || !found->status.success()) {
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "cargo is not installed";
    GTEST_SKIP() << "cargo is not installed";
  }
  CargoProject p;
  const fs::path home = p.path() / "cargo-home";
  const std::vector<std::pair<std::string, std::string>> env = {{"CARGO_HOME", home.string()},
                                                                {"CARGO_NET_OFFLINE", "true"}};
  RunResult r = p.kelvo({"release", "install", "v1"}, "", env, path_env);
  const fs::path installed = home / "bin/old-name";
  const std::string hash = sh_in(p.path(), "sha256sum '" + installed.string() + "' | cut -c1-64");
  expect_run(r, 0, "installed " + installed.string() + " " + hash.substr(0, 64) + " v1\n", "",
             "real cargo pinned");
  EXPECT_EQ(sh_in(p.path(), "'" + installed.string() + "'"), "built from v1\n");
  p.expect_no_scratch("real cargo");

  r = p.kelvo({"release", "install", "main", "--json", "--jq", ".path,.method"}, "", env, path_env);
  expect_run(r, 0, js((home / "bin/new-name").string()) + "\n\"compile\"\n", "", "real main");
  EXPECT_EQ(sh_in(p.path(), "'" + (home / "bin/new-name").string() + "'"),
            "built from the working tree\n");
}

}  // namespace
}  // namespace kelvo::e2e
