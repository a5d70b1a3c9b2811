// The kill-and-race harness. Kill mode: every command that writes, SIGKILLed at seeded random
// moments, then the next command of its family that should clean up after it. Race mode: pairs
// of commands that touch one record or one decision, started together, round after round.
// After every kill and every round the same invariants: nothing git would stage beyond whole
// records, lists that show every change a command reported done and nothing half made as done,
// no process of a killed command alive once the next one ran, no run listed as running with
// nobody running it, a printed number that names what was printed, one landing per change.
//
// The seed comes from KELVO_HARNESS_SEED, or from the clock; it is printed with every failure,
// with the command, the moment of the kill and the invariant, so that a run can be replayed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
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
#include "core/records.h"
#include "harness.h"
#include "sys/proc_identity.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Every process a command starts inherits the mark of the command's environment: that is how
// the harness finds what a killed command left, whatever the process is called.
constexpr const char* kMark = "KELVO_HARNESS_MARK";
// Seconds a step, build script or install script sleeps (none when unset): long for a command
// that is to be killed, short for one whose duration is measured, unset for the rest.
constexpr const char* kSleep = "KELVO_HARNESS_SLEEP";
// When set, the first step, the build script and the install script leave a background sleep
// behind them.
constexpr const char* kLeave = "KELVO_HARNESS_LEAVE";
// The version whose build script fails.
constexpr const char* kFail = "KELVO_HARNESS_FAIL";

// Sanitizer builds run many times slower: fewer kills and rounds, and longer waits.
int scaled(int n) { return kSanitized ? std::max(1, n / 4) : n; }
// Issues in the store of the commands that number: enough that loading and numbering take a
// while.
int store_size() { return kSanitized ? 100 : 400; }
std::chrono::milliseconds grace() { return std::chrono::milliseconds(kSanitized ? 5000 : 1500); }

uint64_t harness_seed() {
  static const uint64_t seed = []() -> uint64_t {
    const char* given = std::getenv("KELVO_HARNESS_SEED");
    if (given != nullptr && *given != '\0') return std::stoull(given);
    return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count() &
                                 0xffffffffffffULL);
  }();
  return seed;
}

// KELVO_HARNESS_ONLY narrows a replay to the commands or races whose name holds it.
bool chosen(const std::string& name) {
  const char* only = std::getenv("KELVO_HARNESS_ONLY");
  return only == nullptr || name.find(only) != std::string::npos;
}

std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string quoted(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = '|';
  }
  return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

// ---------------------------------------------------------------------------------------------
// The commands of the routing table: those that write, each in the kill table below, and those
// that write nothing.

const std::set<std::string>& read_only_verbs() {
  static const std::set<std::string> verbs = {
      "issue list",     "issue view",   "pr diff",   "pr list", "task list", "label list",
      "milestone list", "wiki get",     "wiki list", "ci list", "ci view",   "ci log",
      "release list",   "release view", "spec",      "skill"};
  return verbs;
}

// Each command of the routing table as "command verb", or the command alone when it has no
// verbs.
std::vector<std::string> routed_commands() {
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

std::vector<pid_t> marked_processes(const std::string& mark) {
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
bool alive(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::string describe(pid_t pid) {
  std::string cmd = read_proc("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  return std::to_string(pid) + " (" + cmd + ")";
}

// Kills whatever still carries the mark, so that the machine stays clean whatever a check said.
void kill_marked(const std::string& mark) {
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

const char* const kSteps[][2] = {
    {"10-leave",
     "#!/bin/sh\n[ -z \"$KELVO_HARNESS_LEAVE\" ] || sleep 300 >/dev/null 2>&1 &\n"
     "exit 0\n"},
    {"20-slow", "#!/bin/sh\n[ -z \"$KELVO_HARNESS_SLEEP\" ] || sleep \"$KELVO_HARNESS_SLEEP\"\n"},
};
const char* const kBuild =
    "#!/bin/sh\n[ \"$VERSION\" != \"$KELVO_HARNESS_FAIL\" ] || exit 3\n"
    "[ -z \"$KELVO_HARNESS_LEAVE\" ] || sleep 300 >/dev/null 2>&1 &\n"
    "echo \"$VERSION\" > \"$OUT/a\"\n"
    "[ -z \"$KELVO_HARNESS_SLEEP\" ] || sleep \"$KELVO_HARNESS_SLEEP\"\n"
    "echo b > \"$OUT/b\"\n";
const char* const kInstall =
    "#!/bin/sh\n[ -z \"$KELVO_HARNESS_LEAVE\" ] || sleep 300 >/dev/null 2>&1 &\n"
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
    for (const auto& s : kSteps) script(".brelt/ci/steps/" + std::string(s[0]), s[1]);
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
};

// Notes what a finished command said it did.
void note(Ledger& ledger, const Args& args, const RunResult& r, const std::string& wiki_text = "") {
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

const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

std::set<std::string> json_strings(const std::string& out, const std::string& key) {
  std::set<std::string> found;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// (a) What `git add -A` would stage: only whole records, each shown by its list or view.
void check_staging(const Repo& repo, Failures& f) {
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

// (b), (d), (e), (f): the lists, against what commands reported done.
void check_lists(const Repo& repo, Ledger& ledger, Failures& f) {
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
  for (const std::string& line : lines_of(runs)) {
    if (line.size() > 9 && line.compare(line.size() - 9, 9, "  running") == 0) {
      f.push_back("(d) ci list shows " + line.substr(0, line.size() - 9) +
                  " running, and no command runs it");
    }
  }
  // Releases: what a create printed is what view shows, and a version is "built" only with the
  // checksums of exactly its artifacts.
  for (const auto& [version, printed] : ledger.releases) {
    const RunResult v = repo.kelvo({"release", "view", version, "--json"});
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
    const RunResult v = repo.kelvo({"release", "view", version, "--json", "--jq", ".status"});
    if (v.out != "\"built\"\n") continue;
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
void settle(const Repo& repo) { repo.git_sh("git add -A && git commit -q --allow-empty -m round"); }

// (c) Nothing that carries the mark is alive (after a grace for what ends by itself); then
// whatever is left is killed.
void check_processes(const std::string& mark, const std::string& after, Failures& f) {
  std::vector<pid_t> left;
  eventually(
      [&] {
        left = marked_processes(mark);
        return left.empty();
      },
      grace());
  for (pid_t p : left) {
    f.push_back("(c) process " + describe(p) + " of the killed command is alive after " + after);
  }
  kill_marked(mark);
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

std::vector<KillCase> kill_table() {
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

void print_table(const std::vector<KillCase>& table, int quick_kills, int slow_kills) {
  std::cout << "[harness] kill table:";
  for (const KillCase& c : table) {
    std::cout << " " << c.command << " x"
              << (c.work == Work::Quick ? quick_kills : slow_kills) * c.kill_factor << ";";
  }
  std::cout << std::endl;
}

TEST(KillRaceHarness, EveryWritingVerbIsInTheKillTable) {
  std::set<std::string> writing;
  for (const KillCase& c : kill_table()) writing.insert(c.command);
  const std::vector<std::string> routed = routed_commands();
  for (const std::string& c : routed) {
    EXPECT_TRUE(writing.count(c) + read_only_verbs().count(c) == 1)
        << "\"" << c << "\" is in the routing table: a command that writes belongs in the kill "
        << "table, one that writes nothing in the read-only list, and never both";
  }
  const std::set<std::string> known(routed.begin(), routed.end());
  for (const std::string& c : writing) EXPECT_EQ(known.count(c), 1u) << c << " is routed nowhere";
  for (const std::string& c : read_only_verbs()) {
    EXPECT_EQ(known.count(c), 1u) << c << " is routed nowhere";
  }
}

// Kills with a slow step, build or install: the step sleeps long, and the moment of the kill is
// taken over the time a run with a short sleep takes, so that most kills land in the middle.
TEST(KillRaceHarness, KillMode) {
  Report report("kill mode");
  const int quick_kills = scaled(4), slow_kills = scaled(3);
  const std::vector<KillCase> table = kill_table();
  print_table(table, quick_kills, slow_kills);
  const std::string sleep_long = "30", sleep_short = kSanitized ? "0.6" : "0.3";
  for (const KillCase& c : table) {
    if (!chosen(c.command)) continue;
    // Each command draws from a generator of its own, so that a replay narrowed to it by
    // KELVO_HARNESS_ONLY kills at the same moments.
    std::mt19937_64 rng(harness_seed() ^ std::hash<std::string>{}(c.command));
    // A sanitizer build, many times slower, kills a seeded half of the quick commands: every
    // command is covered over a few runs, and the slow ones, which start processes, every time.
    if (kSanitized && c.work == Work::Quick && rng() % 2 == 0) {
      std::cout << "[harness] " << c.command << ": left to another seed in this build" << std::endl;
      continue;
    }
    auto repo = std::make_unique<Repo>(c.fresh_repo_each_round);
    c.setup(*repo);
    Ledger ledger;
    // The measured run: the command as it runs unkilled.
    const Round measured = c.round(*repo, 1000);
    const Env slow_env = {{kSleep, sleep_short}};
    // A cancel is measured, as it is killed, while a run goes on.
    std::unique_ptr<Process> measured_run;
    const std::string measure_mark = "measure-" + std::to_string(::getpid());
    if (c.work == Work::Cancel) {
      measured_run = std::make_unique<Process>();
      EXPECT_TRUE(measured_run
                      ->start(repo->spec({"ci", "run"},
                                         {{kMark, measure_mark}, {kSleep, sleep_long}}, false))
                      .ok());
      EXPECT_TRUE(eventually([&] { return fs::exists(repo->root() / "ci/runs/.current"); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto t0 = Clock::now();
    RunResult m =
        repo->kelvo(measured.killed, c.work == Work::Slow ? slow_env : Env{}, measured.stdin_text);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    EXPECT_EQ(m.code, 0) << c.command << ": " << m.err;
    if (measured_run) {
      EXPECT_TRUE(measured_run->wait().ok());
      kill_marked(measure_mark);
    }
    const int kills = (c.work == Work::Quick ? quick_kills : slow_kills) * c.kill_factor;
    for (int k = 0; k < kills; ++k) {
      if (c.fresh_repo_each_round) {
        repo = std::make_unique<Repo>(true);
        ledger = Ledger{};
      }
      const Round round = c.round(*repo, k);
      const std::string mark = "kill-" + std::to_string(harness_seed()) + "-" + std::to_string(k) +
                               "-" + std::to_string(::getpid());
      // A cancel is killed while a run of its own goes on; that run is swept by the cancel.
      std::unique_ptr<Process> run;
      const std::string run_mark = mark + "-run";
      if (c.work == Work::Cancel) {
        run = std::make_unique<Process>();
        EXPECT_TRUE(
            run->start(repo->spec({"ci", "run"},
                                  {{kMark, run_mark}, {kSleep, sleep_long}, {kLeave, "1"}}, false))
                .ok());
        EXPECT_TRUE(eventually([&] { return fs::exists(repo->root() / "ci/runs/.current"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The moment as a share of the measured duration, so that a replay lands at the same
      // point of the work whatever this machine's speed.
      const double share = std::uniform_real_distribution<double>(0, 1.2)(rng);
      const auto delay = std::chrono::microseconds(
          static_cast<int64_t>(share * static_cast<double>(full.count())));
      Env env = {{kMark, mark}};
      if (c.work == Work::Slow) {
        env.emplace_back(kSleep, sleep_long);
        env.emplace_back(kLeave, "1");
      }
      // The notes or page come from a file: a buffer would be fed only once we wait.
      const fs::path input = repo->tmp().parent_path() / "stdin";
      std::ofstream(input, std::ios::binary | std::ios::trunc) << round.stdin_text;
      RunSpec spec = repo->spec(round.killed, env, false);
      spec.argv.insert(spec.argv.begin(),
                       {"sh", "-c", "exec \"$0\" \"$@\" < '" + input.string() + "'"});
      spec.in = StdinSpec::null();
      char moment[80];
      std::snprintf(moment, sizeof moment, "%.1f ms (%.0f%% of the %.0f ms an unkilled run took)",
                    static_cast<double>(delay.count()) / 1000.0, share * 100,
                    static_cast<double>(full.count()) / 1000.0);
      const std::string where = "kill " + std::to_string(k + 1) + "/" + std::to_string(kills) +
                                " of `kelvo " + joined(round.killed) + "` at " + moment;
      EXPECT_TRUE(kill_after(spec, delay)) << where;
      Failures f;
      check_staging(*repo, f);
      for (std::string& line : f) line += " (right after the kill)";
      std::string after;
      for (const Next& next : round.next) {
        RunResult r = repo->kelvo(next.args, next.env, round.stdin_text);
        note(ledger, next.args, r, round.stdin_text);
        if (std::find(next.codes.begin(), next.codes.end(), r.code) == next.codes.end()) {
          f.push_back("(b) the next command `kelvo " + joined(next.args) + "` exits " +
                      std::to_string(r.code) + ": " + quoted(r.out + r.err));
        }
        if (after.empty()) after = "`kelvo " + joined(next.args) + "`";
      }
      if (run) {
        // The cancel after the killed one ended the run; nothing of it may be left.
        if (!eventually([&] { return !alive(run->pid()); }, grace())) {
          f.push_back("(c) the run a killed `ci cancel` was to stop still runs after " + after);
          ::kill(run->pid(), SIGKILL);
        }
        EXPECT_TRUE(run->wait().ok());
        check_processes(run_mark, after, f);
      }
      if (c.swept) {
        check_processes(mark, after, f);
      } else {
        const size_t left = marked_processes(mark).size();
        if (left > 0) {
          std::cout << "[harness] note: " << left << " processes of the killed `kelvo "
                    << joined(round.killed) << "` were alive after " << after
                    << " (not an invariant for this command; killed now)" << std::endl;
        }
        kill_marked(mark);
      }
      check_staging(*repo, f);
      check_lists(*repo, ledger, f);
      report.add(where, f);
      settle(*repo);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Race mode.

struct Race {
  std::string name;
  bool slow;          // the gates' step sleeps a little, to widen the window
  int rounds_factor;  // quick races run more rounds
  bool large_store;   // issues in the store beforehand: numbering a large store takes a while
  // The commands started together in a round.
  std::function<std::vector<Args>(Repo&, int)> round;
};

std::vector<Race> race_table() {
  const auto n = [](int k) { return std::to_string(k); };
  return {
      {"pr close with ci run <pr>", false, 1, false,
       [n](Repo& r, int k) -> std::vector<Args> {
         const std::string id = r.pull_request("c" + n(k));
         return {{"pr", "close", id}, {"ci", "run", id}};
       }},
      {"merge b twice", true, 1, false,
       [n](Repo& r, int k) -> std::vector<Args> {
         r.branch("m" + n(k));
         return {{"merge", "m" + n(k)}, {"merge", "m" + n(k)}};
       }},
      {"pr merge <id> with merge <head>", true, 1, false,
       [n](Repo& r, int k) -> std::vector<Args> {
         const std::string id = r.pull_request("p" + n(k));
         return {{"pr", "merge", id}, {"merge", "p" + n(k)}};
       }},
      {"two label creates", false, 2, false,
       [n](Repo&, int k) -> std::vector<Args> {
         return {{"label", "create", "a" + n(k)}, {"label", "create", "b" + n(k)}};
       }},
      {"eight issue creates", false, 2, true,
       [n](Repo&, int k) -> std::vector<Args> {
         std::vector<Args> all;
         for (int i = 0; i < 8; ++i) {
           all.push_back({"issue", "create", "--title", "r" + n(k) + "-" + std::to_string(i)});
         }
         return all;
       }},
      {"two ci runs", false, 1, false,
       [](Repo&, int) -> std::vector<Args> {
         return {{"ci", "run"}, {"ci", "run"}};
       }},
  };
}

TEST(KillRaceHarness, RaceMode) {
  Report report("race mode");
  std::mt19937_64 rng(harness_seed() ^ 0x9e3779b97f4a7c15ULL);
  const int rounds = scaled(6);
  std::cout << "[harness] race table:";
  for (const Race& race : race_table()) {
    std::cout << " " << race.name << " x" << rounds * race.rounds_factor << ";";
  }
  std::cout << std::endl;
  for (const Race& race : race_table()) {
    if (!chosen(race.name)) continue;
    Repo repo;
    if (race.large_store) repo.many_issues(store_size());
    Ledger ledger;
    const int race_rounds = rounds * race.rounds_factor;
    for (int k = 0; k < race_rounds; ++k) {
      const std::vector<Args> commands = race.round(repo, k);
      const std::string mark = "race-" + std::to_string(harness_seed()) + "-" + std::to_string(k) +
                               "-" + std::to_string(::getpid());
      Env env = {{kMark, mark}};
      if (race.slow) env.emplace_back(kSleep, "0.3");
      // Each started after a seeded stagger of at most 1 ms.
      std::vector<std::unique_ptr<Process>> procs;
      std::string staggers;
      for (const Args& args : commands) {
        const int stagger = std::uniform_int_distribution<int>(0, 1000)(rng);
        std::this_thread::sleep_for(std::chrono::microseconds(stagger));
        staggers += (staggers.empty() ? "" : "/") + std::to_string(stagger / 1000.0).substr(0, 4);
        procs.push_back(std::make_unique<Process>());
        EXPECT_TRUE(procs.back()->start(repo.spec(args, env, true)).ok());
      }
      std::string where = "race `" + race.name + "` round " + std::to_string(k + 1) + "/" +
                          std::to_string(race_rounds) + " (started " + staggers + " ms apart)";
      Failures f;
      for (size_t i = 0; i < procs.size(); ++i) {
        auto out = procs[i]->wait();
        RunResult r;
        if (out.ok()) {
          r.code = out->status.exited ? out->status.code : -1;
          r.out = out->out;
          r.err = out->err;
        }
        std::string said = quoted(r.out + r.err);
        if (said.size() > 60) said = said.substr(0, 60) + "...";
        if (commands.size() <= 2)
          where += " `kelvo " + joined(commands[i]) + "` said " + said + ";";
        note(ledger, commands[i], r);
        // Answers that refuse without doing anything: a gate of a pull request closed first,
        // and a run while another runs.
        const bool refused =
            (commands[i][0] == "pr" && commands[i][1] == "merge" && r.code == 1 &&
             r.err.find(": already closed\n") != std::string::npos) ||
            (commands[i][0] == "ci" && r.code == 1 &&
             std::regex_match(r.err, std::regex("error: ci: run [0-9T.Z-]+ is running \\(pid "
                                                "[0-9]+\\)\n")));
        if (r.code != 0 && !refused) {
          f.push_back("(b) `kelvo " + joined(commands[i]) + "` exits " + std::to_string(r.code) +
                      ": " + quoted(r.err));
        }
      }
      check_processes(mark, "every command of the round ended", f);
      check_staging(repo, f);
      check_lists(repo, ledger, f);
      report.add(where, f);
      settle(repo);
    }
  }
}

}  // namespace
}  // namespace kelvo::e2e
