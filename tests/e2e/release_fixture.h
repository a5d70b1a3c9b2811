// The release tests' projects: a git repository in a fresh directory with its own temporary
// directory for kelvo, one with an install.sh, one with a Cargo.toml, programs on PATH that
// record their arguments, the JSON a release prints, and what a listing of built releases
// must agree with.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ci_helpers.h"
#include "harness.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;

// A JSON string literal for plain test texts (line feeds, quotes and backslashes only).
inline std::string js(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string release_json(const std::string& version, const std::optional<std::string>& title,
                                const std::string& created, const std::string& body,
                                const std::string& status) {
  return "{\"version\":" + js(version) + ",\"title\":" + (title ? js(*title) : "null") +
         ",\"created\":" + js(created) + ",\"body\":" + js(body) + ",\"status\":" + js(status) +
         "}\n";
}

// The text with the process id in every build output's name (.kelvo-build-<pid>) written as
// "<pid>": a build's OUT and the paths it hashes, compared whole.
inline std::string masked_build_dirs(std::string text) {
  const std::string mark = ".kelvo-build-";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    at += mark.size();
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(at, end - at, "<pid>");
  }
  return text;
}

// A git repository in a fresh directory, with its own temporary directory for kelvo.
class Project {
 public:
  Project() {
    sh_in(path(), "git init -q && git config user.email t@example.com && git config user.name t");
    fs::create_directories(tmp());
  }
  const fs::path& path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }
  fs::path tmp() const { return path() / "tmp"; }

  RunResult kelvo(const std::vector<std::string>& args, const std::string& in = "",
                  std::vector<std::pair<std::string, std::string>> env = {},
                  const std::string& path_env = "") const {
    env.emplace_back("TMPDIR", tmp().string());
    return run_kelvo(path(), args, {in, env, path_env});
  }
  void write(const std::string& rel, const std::string& bytes) const { dir_.write(rel, bytes); }
  void script(const std::string& name, const std::string& body, bool executable = true) const {
    const std::string rel = ".brelt/releases/build/" + name;
    write(rel, body);
    ::chmod((path() / rel).c_str(), executable ? 0755 : 0644);
  }
  std::string read(const std::string& rel) const { return dir_.read(rel); }
  void commit(const std::string& message) const {
    sh_in(path(), "git add -A && git commit -q -m '" + message + "'");
  }
  // Neither a scratch worktree registered with git nor anything left in the temporary
  // directory.
  void expect_no_scratch(const std::string& what) const {
    EXPECT_EQ(sh_in(path(), "git worktree list --porcelain | grep -c '^worktree '"), "1\n") << what;
    EXPECT_TRUE(fs::is_empty(tmp())) << what;
  }
  // The checksum section of the regular files directly in `dir` as sha256sum prints it, or
  // nothing when there are none (plain names only).
  static std::string section_of(const fs::path& dir) {
    std::vector<std::string> sorted;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.symlink_status().type() == fs::file_type::regular) {
        sorted.push_back(e.path().filename().string());
      }
    }
    if (sorted.empty()) return "";
    std::sort(sorted.begin(), sorted.end());
    std::string names;
    for (const std::string& n : sorted) names += " '" + n + "'";
    return "\n## sha256\n" + sh_in(dir, "sha256sum --" + names);
  }
  // What `release list` and `release view` show of every release: a version is "built" only
  // when its record holds the notes and then the checksums of exactly the regular files in its
  // output directory, no more and no fewer.
  void expect_built_means_hashed(const std::string& notes, const std::string& what) const {
    const RunResult list =
        kelvo({"release", "list", "--json", "--jq", ".[] | .version + \" \" + .status"});
    ASSERT_EQ(list.code, 0) << what << list.err;
    for (const std::string& line : lines_of(list.out)) {
      const std::string entry = line.substr(1, line.size() - 2);
      const std::string version = entry.substr(0, entry.find(' '));
      const std::string status = entry.substr(entry.find(' ') + 1);
      const std::string file = read(".brelt/releases/" + version + ".md");
      const std::string body = file.substr(file.find("\n---\n") + 5);
      expect_run(kelvo({"release", "view", version, "--json", "--jq", ".status,.body"}), 0,
                 js(status) + "\n" + js(body) + "\n", "", what + " view " + version);
      if (status != "built") continue;
      EXPECT_EQ(body, notes + section_of(path() / ".brelt/releases/out" / version))
          << what << " " << version;
    }
  }

 private:
  TempDir dir_;
};

// A project with an install.sh that reports what it was given.
class ScriptProject : public Project {
 public:
  ScriptProject() {
    write("install.sh",
          "#!/bin/sh\necho \"install.sh $1 sha=$KELVO_RELEASE_SHA in $(pwd)\"\n"
          "echo \"$1 $KELVO_RELEASE_SHA\" >> install.log\n");
    ::chmod((path() / "install.sh").c_str(), 0755);
    commit("init");
    head = sh_in(path(), "git rev-parse --short HEAD");
    head.pop_back();
  }
  void release(const std::string& name, const std::string& front) const {
    write(".brelt/releases/" + name + ".md", "---\n" + front + "---\n");
  }
  std::string head;
};

// A project with a Cargo.toml, a tagged release and a later change of the program's name.
class CargoProject : public Project {
 public:
  CargoProject() {
    write("Cargo.toml", manifest("old-name"));
    write("Cargo.lock",
          "# This file is automatically @generated by Cargo.\n"
          "# It is not intended for manual editing.\nversion = 3\n\n"
          "[[package]]\nname = \"fixture\"\nversion = \"0.1.0\"\n");
    write("src/main.rs", "fn main() { println!(\"built from v1\"); }\n");
    write(".gitignore", "/target\n");
    commit("v1");
    sh_in(path(), "git tag v1");
    write("Cargo.toml", manifest("new-name"));
    write("src/main.rs", "fn main() { println!(\"built from the working tree\"); }\n");
    commit("later");
    write(".brelt/releases/v1.md", "---\nversion: v1\ncreated: 2024-01-01T00:00:00Z\n---\n");
  }
  static std::string manifest(const std::string& bin) {
    return "[package]\nname = \"fixture\"\nversion = \"0.1.0\"\nedition = \"2018\"\n\n"
           "[[bin]]\nname = \"" +
           bin + "\"\npath = \"src/main.rs\"\n";
  }
};

// Programs on PATH that write each call's arguments to the file named by $CALLS, then run the
// real program: the runs stay real and the argument vectors show.
// Starts `killed` in `p` with the test's mark (LEFT_MARK) and READY set, kills it outright once
// its script or installer made the file READY names, and checks that the two processes it left
// carrying the mark are gone once `next` ran and printed `out` ("HOME" stands for the cargo
// home, `p`'s cargo-home). `env` is added to the killed run's environment.
inline void kill_then_next(const Project& p, const std::vector<std::string>& killed,
                           std::vector<std::pair<std::string, std::string>> env,
                           const std::vector<std::string>& next, std::string out,
                           const std::string& what) {
  const std::string path_env = (p.path() / "bin").string() + ":/usr/bin:/bin";
  const fs::path home = p.path() / "cargo-home";
  const fs::path ready = p.path() / "ready";
  const std::string value = p.path().filename().string();
  const std::string mark = "LEFT_MARK=" + value;
  RunSpec spec = kelvo_spec(p.path(), killed);
  env.insert(env.begin(), {"TMPDIR", p.tmp().string()});
  env.emplace_back("READY", ready.string());
  env.emplace_back("LEFT_MARK", value);
  spec.env = std::move(env);
  Process kelvo;
  ASSERT_TRUE(kelvo.start(spec).ok()) << what;
  ASSERT_TRUE(wait_for_file(ready)) << what;
  ASSERT_EQ(::kill(kelvo.pid(), SIGKILL), 0) << what;
  ASSERT_TRUE(kelvo.wait().ok()) << what;
  // Both run on without the command that started them.
  ASSERT_EQ(count_of(processes_with(mark)), 2u) << what << processes_with(mark);

  if (const size_t at = out.find("HOME"); at != std::string::npos) {
    out.replace(at, 4, home.string());
  }
  expect_run(p.kelvo(next, "", {{"CARGO_HOME", home.string()}}, path_env), 0, out, "", what);
  // Stopped before the command ended.
  EXPECT_EQ(processes_with(mark), "") << what;
  kill_processes(processes_with(mark));
  p.expect_no_scratch(what);
}

class RecordedCalls {
 public:
  explicit RecordedCalls(const Project& p) : p_(p) {
    for (const char* tool : {"git", "sha256sum"}) {
      std::string real = sh_in(p.path(), std::string("command -v ") + tool);
      real.pop_back();
      p.write("bin/" + std::string(tool), std::string("#!/bin/sh\necho \"") + tool +
                                              " $*\" >> \"$CALLS\"\nexec " + real + " \"$@\"\n");
      ::chmod((p.path() / "bin" / tool).c_str(), 0755);
    }
  }
  std::string path_env() const { return (p_.path() / "bin").string() + ":/usr/bin:/bin"; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"CALLS", (p_.path() / "calls").string()}};
  }
  // The calls since the last take, without those of the scratch worktree's owner, which makes
  // and removes the checkout under a name of the process's own.
  std::string take() const {
    std::string kept;
    std::string all = p_.read("calls");
    fs::remove(p_.path() / "calls");
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at) + 1;
      const std::string line = all.substr(at, end - at);
      if (line.rfind("git worktree ", 0) != 0) kept += line;
      at = end;
    }
    return kept;
  }
  RunResult kelvo(const std::vector<std::string>& args, const std::string& in = "",
                  std::vector<std::pair<std::string, std::string>> extra = {}) const {
    auto e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    return p_.kelvo(args, in, e, path_env());
  }

 private:
  const Project& p_;
};

}  // namespace kelvo::e2e
