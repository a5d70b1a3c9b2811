// What the kill-and-race harness and its I/O-fault mode share: the project every command runs
// in, the commands that write (the kill table), what commands reported done (the ledger), the
// invariants checked after every kill, round and fault, and the report of what broke.
//
// The seed comes from KELVO_HARNESS_SEED, or from the clock; it is printed with every failure,
// with the command, the moment of the kill or the point of the fault and the invariant, so that a
// run can be replayed; KELVO_HARNESS_ONLY narrows a replay to the commands whose name holds it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatch.h"
#include "core/entity.h"
#include "core/record_files.h"
#include "core/records.h"
#include "harness.h"
#include "sys/proc_identity.h"
#include "sys/process.h"

namespace kelvo::e2e::harness {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Every process a command starts inherits the mark of the command's environment: that is how
// the harness finds what a killed command left, whatever the process is called.
inline constexpr const char* kMark = "KELVO_HARNESS_MARK";
// Seconds a step, build script or install script sleeps (none when unset): long for a command
// that is to be killed, short for one whose duration is measured, unset for the rest.
inline constexpr const char* kSleep = "KELVO_HARNESS_SLEEP";
// When set, the first step, the build script and the install script leave a background sleep
// behind them.
inline constexpr const char* kLeave = "KELVO_HARNESS_LEAVE";
// The version whose build script fails.
inline constexpr const char* kFail = "KELVO_HARNESS_FAIL";

// Sanitizer builds run many times slower: fewer kills and rounds, and longer waits.
inline int scaled(int n) { return kSanitized ? std::max(1, n / 4) : n; }
// Issues in the store of the commands that number: enough that loading and numbering take a
// while.
inline int store_size() { return kSanitized ? 100 : 400; }
inline std::chrono::milliseconds grace() {
  return std::chrono::milliseconds(kSanitized ? 5000 : 1500);
}

inline uint64_t harness_seed() {
  static const uint64_t seed = []() -> uint64_t {
    const char* given = std::getenv("KELVO_HARNESS_SEED");
    if (given != nullptr && *given != '\0') return std::stoull(given);
    return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count() &
                                 0xffffffffffffULL);
  }();
  return seed;
}

// KELVO_HARNESS_ONLY narrows a replay to the commands or races whose name holds it.
inline bool chosen(const std::string& name) {
  const char* only = std::getenv("KELVO_HARNESS_ONLY");
  return only == nullptr || name.find(only) != std::string::npos;
}

inline std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

inline std::string quoted(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = '|';
  }
  return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

// ---------------------------------------------------------------------------------------------
// The commands of the routing table: those that write, each in the kill table below, and those
// that write nothing.

inline const std::set<std::string>& read_only_verbs() {
  static const std::set<std::string> verbs = {
      "issue list",     "issue view",   "pr diff",   "pr list", "task list", "label list",
      "milestone list", "wiki get",     "wiki list", "ci list", "ci view",   "ci log",
      "release list",   "release view", "spec",      "skill"};
  return verbs;
}

// Each command of the routing table as "command verb", or the command alone when it has no
// verbs.
inline std::vector<std::string> routed_commands() {
  std::vector<std::string> out;
  for (const CommandRoute& c : command_routes()) {
    if (c.verbs.empty()) {
      out.emplace_back(c.name);
      continue;
    }
    for (const VerbRoute& v : c.verbs)
      out.push_back(std::string(c.name) + " " + std::string(v.name));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Processes found by their mark.

inline std::vector<pid_t> marked_processes(const std::string& mark) {
  std::vector<pid_t> found;
  const std::string needle = std::string(kMark) + "=" + mark;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto environ = read_proc("/proc/" + name + "/environ");
    if (!environ) continue;
    bool marked = false;
    for (size_t at = 0; at < environ->size();) {
      size_t end = environ->find('\0', at);
      if (end == std::string::npos) end = environ->size();
      if (environ->compare(at, end - at, needle) == 0) marked = true;
      at = end + 1;
    }
    if (!marked) continue;
    const auto stat = read_proc_stat(pid);
    if (stat && stat->state != 'Z' && stat->state != 'X') found.push_back(pid);
  }
  return found;
}

// Whether a process runs (a zombie has ended; only its parent has not reaped it yet).
inline bool alive(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

inline std::string describe(pid_t pid) {
  std::string cmd = read_proc("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  return std::to_string(pid) + " (" + cmd + ")";
}

// Kills whatever still carries the mark, so that the machine stays clean whatever a check said.
inline void kill_marked(const std::string& mark) {
  for (int i = 0; i < 20; ++i) {
    const auto left = marked_processes(mark);
    if (left.empty()) return;
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------------------------------------
// The project every command runs in: a git repository with an initialised store, committed,
// with steps, a build script and an install script that are slow only when told, and kelvo
// runs with TMPDIR and git's settings outside the repository.

// What a script leaves behind when told to: a sleep that keeps kelvo's mark, and one that
// dropped it and stays in the script's process group, found only by the harness's own mark.
inline const std::string kLeaves =
    "[ -z \"$KELVO_HARNESS_LEAVE\" ] || sleep 300 >/dev/null 2>&1 &\n"
    "[ -z \"$KELVO_HARNESS_LEAVE\" ] || env -u KELVO_MARK sh -c 'sleep 300' >/dev/null 2>&1 &\n";
inline const std::vector<std::pair<std::string, std::string>> kSteps = {
    {"10-leave", "#!/bin/sh\n" + kLeaves + "exit 0\n"},
    {"20-slow", "#!/bin/sh\n[ -z \"$KELVO_HARNESS_SLEEP\" ] || sleep \"$KELVO_HARNESS_SLEEP\"\n"},
};
inline const std::string kBuild =
    "#!/bin/sh\n[ \"$VERSION\" != \"$KELVO_HARNESS_FAIL\" ] || exit 3\n" + kLeaves +
    "echo \"$VERSION\" > \"$OUT/a\"\n"
    "[ -z \"$KELVO_HARNESS_SLEEP\" ] || sleep \"$KELVO_HARNESS_SLEEP\"\n"
    "echo b > \"$OUT/b\"\n";
inline const std::string kInstall =
    "#!/bin/sh\n" + kLeaves +
    "[ -z \"$KELVO_HARNESS_SLEEP\" ] || sleep \"$KELVO_HARNESS_SLEEP\"\nexit 0\n";

class Repo {
 public:
  // A bare directory with `git init` only (for init), or the whole project.
  explicit Repo(bool bare_git = false) {
    fs::create_directories(tmp());
    fs::create_directories(home());
    fs::create_directories(path());
    git_sh("git init -q -b main");
    if (bare_git) return;
    ASSERT_RUN(kelvo({"init"}), "init");
    write("f.txt", "one\n");
    for (const auto& [name, text] : kSteps) script(".brelt/ci/steps/" + name, text);
    script(".brelt/releases/build/10-build", kBuild);
    script("install.sh", kInstall);
    git_sh("git add -A && git commit -q -m c1");
  }

  fs::path path() const { return dir_.path() / "repo"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path root() const { return path() / ".brelt"; }

  Env env(const Env& extra = {}) const {
    Env e = {{"TMPDIR", tmp().string()},
             {"HOME", home().string()},
             {"XDG_CONFIG_HOME", home().string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_AUTHOR_NAME", "t"},
             {"GIT_AUTHOR_EMAIL", "t@e"},
             {"GIT_COMMITTER_NAME", "t"},
             {"GIT_COMMITTER_EMAIL", "t@e"}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  RunResult kelvo(const Args& args, const Env& extra = {}, const std::string& in = "") const {
    RunOptions opts;
    opts.env = env(extra);
    opts.stdin_data = in;
    return run_kelvo(path(), args, opts);
  }

  RunSpec spec(const Args& args, const Env& extra, bool capture) const {
    RunSpec s = kelvo_spec(path(), args);
    s.env = env(extra);
    s.in = StdinSpec::buffer("notes\n");
    if (capture) {
      s.out = OutputSpec::capture();
      s.err = OutputSpec::capture();
    }
    return s;
  }

  std::string git_sh(const std::string& script) const {
    return sh_in(path(), "export GIT_CONFIG_NOSYSTEM=1 HOME='" + home().string() +
                             "' GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t "
                             "GIT_COMMITTER_EMAIL=t@e; " +
                             script);
  }

  void write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((path() / rel).parent_path());
    std::ofstream(path() / rel, std::ios::binary) << bytes;
  }
  void script(const std::string& rel, const std::string& bytes) const {
    write(rel, bytes);
    fs::permissions(path() / rel, fs::perms(0755));
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(path() / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // A branch off main whose one commit adds a file of its own; main stays checked out.
  void branch(const std::string& name) const {
    git_sh("git checkout -q -b " + name + " main && echo " + name + " > " + name +
           ".txt && git add " + name + ".txt && git commit -q -m " + name +
           " && git checkout -q main");
  }
  // A branch and an open pull request of it; the pull request's id.
  std::string pull_request(const std::string& branch_name) const {
    branch(branch_name);
    const RunResult r = kelvo({"pr", "create", "--base", "main", "--head", branch_name});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  // A task's id.
  std::string task(const std::string& title) const {
    const RunResult r = kelvo({"task", "create", "--title", title});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("\"id\":\"([0-9a-f-]+)\""))) {
      ADD_FAILURE() << "task create: " << r.out << r.err;
      return "";
    }
    return m[1].str();
  }

  // Issues written by hand, committed: a store large enough that numbering and listing take a
  // while.
  void many_issues(int count) const {
    std::mt19937 rng(5);
    for (int i = 0; i < count; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(rng()),
                    static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xfff),
                    static_cast<unsigned>(rng() & 0xfff),
                    static_cast<unsigned long long>(rng()) * 7919ULL & 0xffffffffffffULL);
      char created[40];
      std::snprintf(created, sizeof created, "2020-01-01T00:%02d:%02d.%09dZ", i / 3600 % 60,
                    i / 60 % 60, i % 60 * 1000 + 1);
      write(std::string(".brelt/issues/") + id + "/issue.md",
            std::string("---\nid: ") + id + "\ntitle: old " + std::to_string(i) +
                "\nstate: open\nlabels: []\nassignees: []\nmilestone: null\ncreated: " + created +
                "\nupdated: " + created + "\n---\nbody\n");
    }
    git_sh("git add -A && git commit -q -m issues");
  }

 private:
  static void ASSERT_RUN(const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.code, 0) << what << ": " << r.err;
  }
  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// What commands reported done, to be found again by the lists and views.

struct Ledger {
  std::vector<std::pair<int, std::string>> issues;  // number and title an issue create printed
  std::set<std::string> prs, tasks, labels, milestones, closed;
  std::map<std::string, std::string> wiki;      // path -> text put
  std::map<std::string, std::string> ci_runs;   // run -> verdict printed
  std::map<std::string, std::string> ci_of_pr;  // pull request -> verdict of its run
  std::map<std::string, std::string> releases;  // version -> the JSON printed
  std::map<std::string, int> merged;            // change id -> "merged" answers
  std::set<std::string> landed;                 // change ids a gate called landed
  size_t viewed = 0;                            // issues[viewed..] not yet looked up by view
  // A release's record and artifacts as they stood when last found right: what has not
  // changed since is not looked at again, so that a store of many releases checks quickly.
  std::map<std::string, std::string> release_seen, build_seen;
};

// A release's record and the names, sizes and times of its artifacts, as one text: what
// changes when the release does.
inline std::string release_state(const fs::path& root, const std::string& version) {
  std::ifstream in(root / "releases" / (version + ".md"), std::ios::binary);
  std::stringstream state;
  state << (in ? "record\n" + std::string(std::istreambuf_iterator<char>(in), {}) : "no record\n")
        << '\0';
  std::error_code ec;
  std::vector<std::string> artifacts;
  for (const auto& e : fs::directory_iterator(root / "releases" / "out" / version, ec)) {
    const auto st = e.symlink_status(ec);
    std::string line =
        e.path().filename().string() + " " + std::to_string(static_cast<int>(st.type()));
    if (fs::is_regular_file(st)) {
      line += " " + std::to_string(fs::file_size(e.path(), ec)) + " " +
              std::to_string(fs::last_write_time(e.path(), ec).time_since_epoch().count());
    }
    artifacts.push_back(line);
  }
  std::sort(artifacts.begin(), artifacts.end());
  for (const std::string& a : artifacts) state << a << '\n';
  return state.str();
}

// Notes what a finished command said it did.
inline void note(Ledger& ledger, const Args& args, const RunResult& r,
                 const std::string& wiki_text = "") {
  const std::string cmd = args.size() > 1 ? args[0] + " " + args[1] : args[0];
  std::smatch m;
  if (cmd == "issue create" && r.code == 0 &&
      std::regex_search(r.out, m, std::regex("^\\{\"number\":([0-9]+),\"title\":\"([^\"]*)\""))) {
    ledger.issues.emplace_back(std::stoi(m[1].str()), m[2].str());
  } else if (cmd == "pr create" && r.code == 0) {
    ledger.prs.insert(r.out.substr(0, r.out.find('\n')));
  } else if (cmd == "task create" && r.code == 0 &&
             std::regex_search(r.out, m, std::regex("\"id\":\"([0-9a-f-]+)\""))) {
    ledger.tasks.insert(m[1].str());
  } else if ((cmd == "label create" || cmd == "milestone create") && r.code == 0) {
    (args[0] == "label" ? ledger.labels : ledger.milestones).insert(args[2]);
  } else if (cmd == "wiki put" && r.code == 0) {
    ledger.wiki[args[2]] = wiki_text;
  } else if ((cmd == "ci run" || cmd == "ci rerun") &&
             std::regex_search(r.out, m, std::regex("^([0-9T.Z-]+) (pass|fail)\n"))) {
    ledger.ci_runs[m[1].str()] = m[2].str();
    if (cmd == "ci run" && args.size() > 2) ledger.ci_of_pr[args[2]] = m[2].str();
  } else if (cmd == "release create" && r.code == 0) {
    ledger.releases[args[2]] = r.out;
  } else if (cmd == "release create") {
    ledger.releases.erase(args[2]);
  } else if (cmd == "pr close" && r.code == 0 &&
             std::regex_search(r.out, m, std::regex("^closed ([0-9a-f-]+)\n"))) {
    ledger.closed.insert(m[1].str());
  }
  if ((cmd == "pr merge" || args[0] == "merge") && r.code == 0) {
    if (std::regex_search(r.out, m, std::regex("^merged ([0-9a-f-]+)\n"))) {
      ++ledger.merged[m[1].str()];
      ledger.landed.insert(m[1].str());
    } else if (std::regex_search(r.out, m, std::regex("^already landed: ([0-9a-f-]+)\n"))) {
      ledger.landed.insert(m[1].str());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The invariants. Each failure is one line: "(letter) what broke: detail".

using Failures = std::vector<std::string>;

inline const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

inline std::set<std::string> json_strings(const std::string& out, const std::string& key) {
  std::set<std::string> found;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// (a) What `git add -A` would stage: only whole records, each shown by its list or view.
inline void check_staging(const Repo& repo, Failures& f) {
  const std::string dry = repo.git_sh("git -c core.excludesFile=/dev/null add -A --dry-run");
  std::vector<std::string> paths;
  for (const std::string& line : lines_of(dry)) {
    if (line.rfind("add '", 0) == 0) paths.push_back(line.substr(5, line.size() - 6));
  }
  if (paths.empty()) return;
  const std::regex fixed(
      "\\.gitignore|spec/schema\\.md|\\.brelt/(labels|milestones)\\.md|\\.brelt/ci/ci\\.env");
  const std::regex issue("\\.brelt/issues/(" + kUuid + ")/issue\\.md");
  const std::regex comment("\\.brelt/issues/(" + kUuid + ")/comments/" + kUuid + "\\.md");
  const std::regex task("\\.brelt/tasks/(" + kUuid + ")\\.md");
  const std::regex pr("\\.brelt/prs/(" + kUuid + ")/(pr\\.md|patch\\.diff)");
  const std::regex review("\\.brelt/prs/(" + kUuid + ")/reviews/" + kUuid + "\\.md");
  const std::regex merge("\\.brelt/merges/([0-9T.Z-]+)\\.md");
  const std::regex release("\\.brelt/releases/(.+)\\.md");
  const std::regex wiki("\\.brelt/wiki/(.+)");
  std::set<std::string> issues_staged;
  const std::string prs = repo.kelvo({"pr", "list", "--json"}).out;
  const std::string tasks = repo.kelvo({"task", "list", "--json"}).out;
  const std::string pages = repo.kelvo({"wiki", "list", "--json"}).out;
  const std::set<std::string> pr_ids = json_strings(prs, "databaseId");
  const std::set<std::string> task_ids = json_strings(tasks, "id");
  const std::set<std::string> page_paths = json_strings(pages, "path");
  auto whole_front_matter = [&](const std::string& rel) {
    const std::string text = repo.read(rel);
    return text.rfind("---\n", 0) == 0 && text.find("\n---\n", 3) != std::string::npos;
  };
  std::smatch m;
  for (const std::string& p : paths) {
    std::string why;
    if (std::regex_match(p, fixed)) {
    } else if (std::regex_match(p, m, issue)) {
      issues_staged.insert(m[1].str());
    } else if (std::regex_match(p, m, comment)) {
      if (!fs::exists(repo.path() / ".brelt/issues" / m[1].str() / "issue.md") ||
          !whole_front_matter(p)) {
        why = "comment without its issue, or not whole";
      }
    } else if (std::regex_match(p, m, task)) {
      if (task_ids.count(m[1].str()) == 0) why = "task list does not show it";
    } else if (std::regex_match(p, m, pr)) {
      if (pr_ids.count(m[1].str()) == 0) why = "pr list does not show it";
    } else if (std::regex_match(p, m, review)) {
      if (pr_ids.count(m[1].str()) == 0 || !whole_front_matter(p)) {
        why = "review of a pull request pr list does not show, or not whole";
      }
    } else if (std::regex_match(p, m, merge)) {
      const fs::path rel = fs::path(p).lexically_relative(".brelt");
      if (!read_entity_file<MergeRecord>(repo.root(), rel).ok()) {
        why = "merge record that does not parse";
      }
    } else if (std::regex_match(p, m, release) && p.rfind(".brelt/releases/build/", 0) != 0) {
      const RunResult v = repo.kelvo({"release", "view", m[1].str(), "--json", "--jq", ".status"});
      if (v.code != 0) why = "release view of it fails: " + quoted(v.err);
    } else if (std::regex_match(p, m, wiki) && p.find(".tmp") == std::string::npos) {
      if (page_paths.count(m[1].str()) == 0) why = "wiki list does not show it";
    } else {
      why = "no record: a temporary or staging leftover";
    }
    if (!why.empty()) f.push_back("(a) git would stage " + p + ": " + why);
  }
  // An issue is whole when the list loads it: the list shows as many issues as there are
  // issue files, the staged ones among them.
  if (!issues_staged.empty()) {
    size_t files = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repo.root() / "issues", ec)) {
      if (fs::exists(e.path() / "issue.md")) ++files;
    }
    const RunResult list = repo.kelvo({"issue", "list", "--json", "--jq", ".number"});
    const size_t listed = lines_of(list.out).size();
    if (list.code != 0 || listed != files) {
      f.push_back("(a) git would stage " + std::to_string(issues_staged.size()) +
                  " issue files of " + std::to_string(files) + ", issue list shows " +
                  std::to_string(listed) + " issues" +
                  (list.code != 0 ? ": " + quoted(list.err) : ""));
    }
  }
}

// (d) Nothing is listed as running once every command has ended: no run in `ci list`, and no
// pull request whose check reads as running in `pr list --json`.
inline void check_running(const std::string& runs, const std::string& prs, Failures& f) {
  for (const std::string& line : lines_of(runs)) {
    if (line.size() > 9 && line.compare(line.size() - 9, 9, "  running") == 0) {
      f.push_back("(d) ci list shows " + line.substr(0, line.size() - 9) +
                  " running, and no command runs it");
    }
  }
  const std::regex in_progress("\"databaseId\":\"([^\"]*)\",\"status\":\"in_progress\"");
  for (auto it = std::sregex_iterator(prs.begin(), prs.end(), in_progress);
       it != std::sregex_iterator(); ++it) {
    f.push_back("(d) pr list shows pull request " + (*it)[1].str() +
                " with ci running (status in_progress), and no command runs it");
  }
}

// (b), (d), (e), (f): the lists, against what commands reported done.
inline void check_lists(const Repo& repo, Ledger& ledger, Failures& f) {
  struct ListRun {
    Args args;
    RunResult r;
  };
  std::map<std::string, RunResult> lists;
  for (const Args& args : std::vector<Args>{{"issue", "list", "--json"},
                                            {"task", "list", "--json"},
                                            {"label", "list", "--json"},
                                            {"milestone", "list", "--json"},
                                            {"wiki", "list", "--json"},
                                            {"pr", "list", "--json"},
                                            {"ci", "list"},
                                            {"release", "list", "--json"}}) {
    RunResult r = repo.kelvo(args);
    if (r.code != 0)
      f.push_back("(b) " + joined(args) + " exits " + std::to_string(r.code) + ": " +
                  quoted(r.err));
    lists[args[0]] = std::move(r);
  }
  // (e) and (b): every number printed names its issue; the list shows every issue created.
  const std::string& issues = lists["issue"].out;
  for (const auto& [number, title] : ledger.issues) {
    const std::string want =
        "{\"number\":" + std::to_string(number) + ",\"title\":\"" + title + "\"";
    if (issues.find(want) == std::string::npos) {
      f.push_back("(e) issue create printed #" + std::to_string(number) + " \"" + title +
                  "\", issue list shows no such issue under that number");
    }
  }
  for (; ledger.viewed < ledger.issues.size(); ++ledger.viewed) {
    const auto& [number, title] = ledger.issues[ledger.viewed];
    const RunResult v =
        repo.kelvo({"issue", "view", std::to_string(number), "--json", "--jq", ".title"});
    if (v.out != "\"" + title + "\"\n") {
      f.push_back("(e) issue create printed #" + std::to_string(number) + " \"" + title +
                  "\", issue view " + std::to_string(number) + " shows " + quoted(v.out + v.err));
    }
  }
  auto shows = [&](const std::set<std::string>& done, const std::string& list,
                   const std::string& key, const std::string& what) {
    const std::set<std::string> shown = json_strings(lists[list].out, key);
    for (const std::string& d : done) {
      if (shown.count(d) == 0)
        f.push_back("(b) " + what + " " + d + " reported done, " + list + " list does not show it");
    }
  };
  shows(ledger.prs, "pr", "databaseId", "pr create");
  shows(ledger.tasks, "task", "id", "task create");
  shows(ledger.labels, "label", "name", "label create");
  shows(ledger.milestones, "milestone", "name", "milestone create");
  for (const auto& [page, text] : ledger.wiki) {
    const RunResult g = repo.kelvo({"wiki", "get", page});
    if (g.code != 0 || g.out != text) {
      f.push_back("(b) wiki put " + page + " reported done, wiki get shows " +
                  quoted(g.out + g.err));
    }
  }
  // Pull requests: a close or a landing reported is the state listed, a run's verdict its check.
  const std::string& prs = lists["pr"].out;
  auto pr_field = [&](const std::string& id, const std::string& key) {
    const size_t at = prs.find("\"databaseId\":\"" + id + "\"");
    if (at == std::string::npos) return std::string("<not listed>");
    const size_t start = prs.rfind('{', at);
    const size_t end = prs.find('}', at);
    std::smatch m;
    const std::string obj = prs.substr(start, end - start);
    if (std::regex_search(obj, m, std::regex("\"" + key + "\":(\"[^\"]*\"|null)"))) {
      return m[1].str();
    }
    return std::string("<none>");
  };
  for (const std::string& id : ledger.closed) {
    const std::string state = pr_field(id, "state");
    if (state != "\"closed\"" && state != "\"merged\"") {
      f.push_back("(b) pr close " + id + " reported closed, pr list shows state " + state);
    }
  }
  for (const auto& [id, verdict] : ledger.ci_of_pr) {
    const std::string want = verdict == "pass" ? "\"success\"" : "\"failure\"";
    const std::string got = pr_field(id, "conclusion");
    if (got != want) {
      f.push_back("(b) ci run " + id + " reported " + verdict + ", pr list shows conclusion " +
                  got);
    }
  }
  // CI runs: every run reported is listed with its verdict, and none is listed as running once
  // every command has ended.
  const std::string& runs = lists["ci"].out;
  for (const auto& [run, verdict] : ledger.ci_runs) {
    if (runs.find(run + "  " + verdict + "\n") == std::string::npos) {
      f.push_back("(b) ci run " + run + " reported " + verdict + ", ci list does not show it so");
    }
  }
  check_running(runs, prs, f);
  // Releases: what a create printed is what view shows, and a version is "built" only with the
  // checksums of exactly its artifacts.
  for (const auto& [version, printed] : ledger.releases) {
    const std::string state = release_state(repo.root(), version);
    if (const auto seen = ledger.release_seen.find(version);
        seen != ledger.release_seen.end() && seen->second == state) {
      continue;
    }
    const RunResult v = repo.kelvo({"release", "view", version, "--json"});
    if (v.out == printed) ledger.release_seen[version] = state;
    if (v.out != printed) {
      auto status = [](const std::string& json) {
        std::smatch m;
        return std::regex_search(json, m, std::regex("\"status\":\"([a-z]+)\""))
                   ? m[1].str()
                   : std::string("<none>");
      };
      auto sums = [](const std::string& json) {
        const size_t at = json.find("## sha256\\n");
        return at == std::string::npos ? std::string("no checksums")
                                       : "checksums " + json.substr(at + 11, 12) + "...";
      };
      f.push_back("(b) release create " + version + " printed status " + status(printed) +
                  " with " + sums(printed) + ", release view now shows status " + status(v.out) +
                  " with " + sums(v.out) + (v.out == "" ? " (" + quoted(v.err) + ")" : ""));
    }
  }
  std::error_code ec;
  const fs::path releases = repo.root() / "releases";
  for (auto it = fs::recursive_directory_iterator(releases, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(releases);
    const std::string top = rel.begin()->string();
    if (top == "build" || top == "out") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || rel.extension() != ".md") continue;
    const std::string version = (rel.parent_path() / rel.stem()).string();
    const std::string state = release_state(repo.root(), version);
    if (const auto seen = ledger.build_seen.find(version);
        seen != ledger.build_seen.end() && seen->second == state) {
      continue;
    }
    const RunResult v = repo.kelvo({"release", "view", version, "--json", "--jq", ".status"});
    if (v.out != "\"built\"\n") {
      ledger.build_seen[version] = state;
      continue;
    }
    const std::string file = repo.read(".brelt/releases/" + version + ".md");
    const std::string body = file.substr(file.find("\n---\n") + 5);
    const fs::path out = releases / "out" / version;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      if (e.symlink_status().type() == fs::file_type::regular) {
        names.push_back(e.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    std::string section;
    if (!names.empty()) {
      std::string words;
      for (const std::string& n : names) words += " '" + n + "'";
      section = "\n## sha256\n" + sh_in(out, "sha256sum --" + words);
    }
    const size_t at = body.find("\n## sha256\n");
    const std::string listed = at == std::string::npos ? "" : body.substr(at);
    if (section.empty() || listed != section) {
      f.push_back("(b) release " + version + " listed \"built\", its record's checksums " +
                  quoted(listed.empty() ? "<none>" : listed) + " are not those of its artifacts " +
                  quoted(section.empty() ? "<none>" : section));
    } else {
      ledger.build_seen[version] = state;
    }
  }
  // (f) One landing per change: at most one gate said "merged", and a landed change has one
  // pass record, whose patch no other pass record lands again.
  std::map<std::string, int> pass_by_pr, pass_by_patch;
  for (const auto& e : fs::directory_iterator(repo.root() / "merges", ec)) {
    const std::string text = repo.read(".brelt/merges/" + e.path().filename().string());
    if (line_value(text, "verdict") != "pass") continue;
    ++pass_by_pr[line_value(text, "pr")];
    const size_t at = text.find("\npatch: ");
    if (at != std::string::npos)
      ++pass_by_patch[text.substr(at + 8, text.find('\n', at + 1) - at - 8)];
  }
  for (const auto& [id, n] : ledger.merged) {
    if (n > 1) f.push_back("(f) " + std::to_string(n) + " gates answered \"merged " + id + "\"");
  }
  for (const std::string& id : ledger.landed) {
    if (pass_by_pr[id] != 1) {
      f.push_back("(f) change " + id + " landed with " + std::to_string(pass_by_pr[id]) +
                  " pass records");
    }
    if (fs::exists(repo.root() / "prs" / id) && pr_field(id, "state") != "\"merged\"") {
      f.push_back("(f) change " + id + " landed, pr list shows state " + pr_field(id, "state"));
    }
  }
  for (const auto& [patch, n] : pass_by_patch) {
    if (n > 1) f.push_back("(f) patch " + patch + " has " + std::to_string(n) + " pass records");
  }
}

// Commits what the round left, once checked, so that the next round's staging check looks at
// what that round adds.
inline void settle(const Repo& repo) {
  repo.git_sh("git add -A && git commit -q --allow-empty -m round");
}

// (c) Nothing that carries the mark is alive (after a grace for what ends by itself); then
// whatever is left is killed.
inline void check_processes(const std::string& mark, const std::string& after, Failures& f,
                            const std::string& whose = "the killed command") {
  std::vector<pid_t> left;
  eventually(
      [&] {
        left = marked_processes(mark);
        return left.empty();
      },
      grace());
  for (pid_t p : left) {
    f.push_back("(c) process " + describe(p) + " of " + whose + " is alive after " + after);
  }
  kill_marked(mark);
}

// The run a `ci cancel` is to stop: started before the cancel with a long step that leaves
// processes behind, tied to a pull request of its own when asked, and gone once the commands
// after the cancel ran.
class RunToCancel {
 public:
  RunToCancel(const Repo& repo, const std::string& mark, const std::string& sleep,
              const std::string& pr_branch = "")
      : mark_(mark) {
    Args args = {"ci", "run"};
    if (!pr_branch.empty()) args.push_back(repo.pull_request(pr_branch));
    EXPECT_TRUE(
        run_.start(repo.spec(args, {{kMark, mark_}, {kSleep, sleep}, {kLeave, "1"}}, false)).ok());
    EXPECT_TRUE(eventually([&] { return fs::exists(repo.root() / "ci/runs/.current"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RunToCancel(const RunToCancel&) = delete;
  RunToCancel& operator=(const RunToCancel&) = delete;
  // A run nobody checked is ended all the same, so that the machine stays clean.
  ~RunToCancel() {
    if (!checked_) kill_marked(mark_);
  }
  // The cancel after `whose` ended the run; nothing of it may be left.
  void check_gone(const std::string& whose, const std::string& after, Failures& f) {
    if (!eventually([&] { return !alive(run_.pid()); }, grace())) {
      f.push_back("(c) the run " + whose + " was to stop still runs after " + after);
      ::kill(run_.pid(), SIGKILL);
    }
    EXPECT_TRUE(run_.wait().ok());
    check_processes(mark_, after, f, "the run " + whose + " was to stop");
    checked_ = true;
  }

 private:
  std::string mark_;
  Process run_;
  bool checked_ = false;
};

// The arguments as typed, a long one shortened to its start and its size: bodies of 60000
// bytes tell nothing in a failure line, and the seed makes them again.
inline std::string shown(const Args& args) {
  std::string s;
  for (const auto& a : args) {
    s += s.empty() ? "" : " ";
    s += a.size() > 40 ? a.substr(0, 8) + "...(" + std::to_string(a.size()) + " bytes)" : a;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Reports: one line per failure, naming the seed, the command, the moment and the invariant.

class Report {
 public:
  explicit Report(std::string mode) : mode_(std::move(mode)) {
    std::cout << "[harness] " << mode_ << " seed " << harness_seed()
              << " (replay: KELVO_HARNESS_SEED=" << harness_seed() << ")" << std::endl;
  }
  // Reports each broken invariant once: a change that was lost stays lost in every later
  // round, and the first round that saw it is the one to replay.
  void add(const std::string& where, const Failures& f) {
    for (const std::string& line : f) {
      if (!seen_.insert(line).second) continue;
      ADD_FAILURE() << "seed " << harness_seed() << ", " << where << ": invariant " << line;
      ++count_;
    }
  }
  ~Report() {
    std::cout << "[harness] " << mode_ << " seed " << harness_seed() << ": " << count_
              << " invariant failures" << std::endl;
  }

 private:
  std::string mode_;
  int count_ = 0;
  std::set<std::string> seen_;
};

// ---------------------------------------------------------------------------------------------
// Kill mode.

// One command after the kill, with what it may answer: exit 0, or one of `codes`.
struct Next {
  Args args;
  Env env = {};
  std::vector<int> codes = {0};
};

// What a kill round runs: the command killed and the commands after it, the first of them the
// one of its family that cleans up after it.
struct Round {
  Args killed;
  std::vector<Next> next;
  std::string stdin_text = "notes\n";
};

enum class Work { Quick, Slow, Cancel };

struct KillCase {
  std::string command;  // "issue create", as the routing table names it
  Work work;
  std::function<void(Repo&)> setup;
  std::function<Round(Repo&, int)> round;
  bool fresh_repo_each_round = false;  // init: a new repository every time
  int kill_factor = 1;                 // cheap commands whose window is narrow get more kills
  // Whether the next command of the family must stop what the killed one started.
  bool swept = true;
};

inline std::vector<KillCase> kill_table() {
  auto none = [](Repo&) {};
  auto with_issue = [](Repo& r) {
    EXPECT_EQ(r.kelvo({"issue", "create", "--title", "target"}).code, 0);
  };
  std::vector<KillCase> t;
  const auto n = [](int k) { return std::to_string(k); };
  // Issues: a large store, so that numbering and loading take a while.
  t.push_back({"issue create", Work::Quick, [](Repo& r) { r.many_issues(store_size()); },
               [n](Repo&, int k) {
                 return Round{{"issue", "create", "--title", "killed" + n(k), "--body",
                               std::string(60000, 'b')},
                              {{{"issue", "create", "--title", "next" + n(k)}}}};
               }});
  t.push_back({"issue comment", Work::Quick, with_issue, [n](Repo&, int k) {
                 return Round{{"issue", "comment", "1", "--body", std::string(60000, 'c')},
                              {{{"issue", "comment", "1", "--body", "next" + n(k)}}}};
               }});
  t.push_back({"issue close", Work::Quick, with_issue, [](Repo&, int) {
                 return Round{{"issue", "close", "1"}, {{{"issue", "close", "1"}}}};
               }});
  t.push_back({"issue reopen", Work::Quick, with_issue, [](Repo&, int) {
                 return Round{{"issue", "reopen", "1"}, {{{"issue", "reopen", "1"}}}};
               }});
  t.push_back({"issue assign", Work::Quick, with_issue, [n](Repo&, int k) {
                 return Round{{"issue", "assign", "1", "--assignee", "a" + n(k)},
                              {{{"issue", "assign", "1", "--assignee", "b" + n(k)}}}};
               }});
  t.push_back({"issue label", Work::Quick, with_issue, [n](Repo&, int k) {
                 return Round{{"issue", "label", "1", "--label", "a" + n(k)},
                              {{{"issue", "label", "1", "--label", "b" + n(k)}}}};
               }});
  t.push_back({"issue edit", Work::Quick, with_issue, [n](Repo&, int k) {
                 return Round{{"issue", "edit", "1", "--body", std::string(60000, 'e')},
                              {{{"issue", "edit", "1", "--title", "t" + n(k)}}}};
               }});
  // Tasks.
  t.push_back({"task create", Work::Quick, none, [n](Repo&, int k) {
                 return Round{{"task", "create", "--title", "killed" + n(k)},
                              {{{"task", "create", "--title", "next" + n(k)}}}};
               }});
  t.push_back({"task move", Work::Quick, none, [n](Repo& r, int k) {
                 const std::string id = r.task("m" + n(k));
                 return Round{{"task", "move", id, "doing"}, {{{"task", "move", id, "blocked"}}}};
               }});
  t.push_back({"task done", Work::Quick, none, [n](Repo& r, int k) {
                 const std::string id = r.task("d" + n(k));
                 const std::string other = r.task("e" + n(k));
                 return Round{{"task", "done", id}, {{{"task", "done", other}}}};
               }});
  // The registries.
  for (const std::string kind : {"label", "milestone"}) {
    t.push_back(
        {kind + " create", Work::Quick, none, [kind, n](Repo&, int k) {
           return Round{{kind, "create", "killed" + n(k)}, {{{kind, "create", "next" + n(k)}}}};
         }});
    t.push_back({kind + " edit", Work::Quick,
                 [kind](Repo& r) {
                   EXPECT_EQ(r.kelvo({kind, "create", "x"}).code, 0);
                 },
                 [kind, n](Repo&, int k) {
                   return Round{{kind, "edit", "x", "--description", "killed" + n(k)},
                                {{{kind, "edit", "x", "--description", "next" + n(k)}}}};
                 }});
  }
  t.push_back({"wiki put", Work::Quick, none, [n](Repo&, int k) {
                 return Round{{"wiki", "put", "docs/killed" + n(k), "-"},
                              {{{"wiki", "put", "docs/next" + n(k), "-"}}},
                              std::string(60000, 'w') + "\n"};
               }});
  // Pull requests.
  t.push_back({"pr create", Work::Quick, none, [n](Repo& r, int k) {
                 r.branch("c" + n(k));
                 r.branch("d" + n(k));
                 return Round{{"pr", "create", "--base", "main", "--head", "c" + n(k)},
                              {{{"pr", "create", "--base", "main", "--head", "d" + n(k)}}}};
               }});
  t.push_back({"pr review", Work::Quick, [](Repo& r) { r.pull_request("feat"); },
               [n](Repo&, int k) {
                 return Round{{"pr", "review", "1", "--body", std::string(60000, 'r')},
                              {{{"pr", "review", "1", "--body", "next" + n(k)}}}};
               }});
  t.push_back({"pr comment", Work::Quick, [](Repo& r) { r.pull_request("feat"); },
               [n](Repo&, int k) {
                 return Round{{"pr", "comment", "1", "--body", std::string(60000, 'c')},
                              {{{"pr", "comment", "1", "--body", "next" + n(k)}}}};
               }});
  t.push_back({"pr close", Work::Quick, none, [n](Repo& r, int k) {
                 const std::string a = r.pull_request("x" + n(k));
                 const std::string b = r.pull_request("y" + n(k));
                 return Round{{"pr", "close", a}, {{{"pr", "close", b}}}};
               }});
  // The gates: a slow step holds them; the next gate of either kind, or a cancel, sweeps.
  auto next_gate = [n](Repo& r, int k) -> Next {
    switch (k % 3) {
      case 0:
        r.branch("g" + n(k));
        return {{"merge", "g" + n(k)}};
      case 1:
        return {{"pr", "merge", r.pull_request("h" + n(k))}};
      default:
        return {{"ci", "cancel"}, {}, {0, 1}};
    }
  };
  t.push_back({"pr merge", Work::Slow, none, [n, next_gate](Repo& r, int k) {
                 const std::string id = r.pull_request("p" + n(k));
                 return Round{{"pr", "merge", id}, {next_gate(r, k)}};
               }});
  t.push_back({"merge", Work::Slow, none, [n, next_gate](Repo& r, int k) {
                 r.branch("b" + n(k));
                 return Round{{"merge", "b" + n(k)}, {next_gate(r, k)}};
               }});
  // CI: a slow step holds the run; the next run sweeps what a killed one left.
  t.push_back({"ci run", Work::Slow, none, [n](Repo& r, int k) {
                 Args args = {"ci", "run"};
                 if (k % 2 == 1) args.push_back(r.pull_request("q" + n(k)));
                 return Round{args, {{{"ci", "run"}}}};
               }});
  t.push_back({"ci rerun", Work::Slow,
               [](Repo& r) {
                 EXPECT_EQ(r.kelvo({"ci", "run"}).code, 0);
               },
               [](Repo&, int) {
                 return Round{{"ci", "rerun"}, {{{"ci", "run"}}}};
               }});
  t.push_back({"ci cancel", Work::Cancel, none, [](Repo&, int) {
                 return Round{{"ci", "cancel"}, {{{"ci", "cancel"}, {}, {0, 1}}, {{"ci", "run"}}}};
               }});
  // Releases: a slow build; then the next create, nested versions built in both orders, and a
  // failing build of a version below which another was built.
  t.push_back({"release create", Work::Slow, none, [n](Repo&, int k) {
                 const std::string v = "v" + n(k);
                 return Round{
                     {"release", "create", v + "/x", "--notes", "-"},
                     {{{"release", "create", v + "/y", "--notes", "-"}},
                      {{"release", "create", v, "--notes", "-"}},
                      {{"release", "create", v + "w/y", "--notes", "-"}},
                      {{"release", "create", v + "w", "--notes", "-"}, {{kFail, v + "w"}}, {1}}}};
               }});
  t.push_back({"release install", Work::Slow, none,
               [](Repo&, int) {
                 return Round{{"release", "install", "main"}, {{{"release", "install", "main"}}}};
               },
               false, 1, true});
  t.push_back({"init", Work::Quick, none,
               [](Repo&, int) {
                 return Round{{"init"}, {{{"init"}}}};
               },
               true, 5});
  return t;
}

inline void print_table(const std::vector<KillCase>& table, int quick_kills, int slow_kills) {
  std::cout << "[harness] kill table:";
  for (const KillCase& c : table) {
    std::cout << " " << c.command << " x"
              << (c.work == Work::Quick ? quick_kills : slow_kills) * c.kill_factor << ";";
  }
  std::cout << std::endl;
}

}  // namespace kelvo::e2e::harness
