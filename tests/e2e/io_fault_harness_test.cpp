// The I/O-fault mode of the kill-and-race harness: every command of the kill table runs with one
// of its calls failing, as a full disk (ENOSPC), a process out of descriptors (EMFILE), a failing
// device (EIO) or a spawn out of memory (ENOMEM) would fail it. Runs without a fault count the
// calls through the preloaded fault module (io_fault.cpp) and name the place of each; the points
// to fail are every place at its first, second and a later time, of which a seeded choice runs
// (every kind of call, then every write to the store after a record landed, then the others;
// KELVO_HARNESS_IO_POINTS=all runs them all), each followed by the next command of its family.
// The commands that start children also run once under a file-size limit and once under a limit
// of open descriptors, which bind git and the scripts as well: a failure of git's must be named
// by git's error, not by the progress line git printed before it.
// After each fault:
//   (g) a command that fails says so: exit 1 and one line that names the cause (an I/O error, no
//       space, no descriptors, no memory), never a "not found" of what exists nor a line of
//       git's progress; one that succeeds has still done what it said;
//   (h) a failure after a write names what landed ("; issue <id> was created");
//   (d) once it ended, nothing it ran is listed as running, run or pull request;
//   (f) a change a gate landed under the fault is found landed when gated again;
//   and, once the next command ran, the invariants of the kill mode: nothing git would stage
//   beyond whole records (a), lists that show what was reported done (b), no process of the
//   faulted command alive (c), nothing listed as running (d).
#include "kill_race_fixture.h"

namespace kelvo::e2e::harness {
namespace {

// One call the fault module counted: its number in the run, its place (its kind and what it
// named, written alike from run to run), what it named, and the errno it was failed with, if it
// was.
struct Call {
  long number = 0;
  std::string place;
  std::string detail;
  std::string fault;
  // open, create, pipe, write, copy_file_range, rename, link, mkdir, fsync, ftruncate, spawn
  std::string kind() const { return place.substr(0, place.find(' ')); }
};

std::vector<Call> read_trace(const fs::path& path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields.size() != 4) continue;
    calls.push_back({std::stol(fields[0]), fields[1], fields[2], fields[3]});
  }
  return calls;
}

// The pull request the marker of a run that has ended names ("pr=<id>" in ci/runs/.current), which
// the next command's sweep ends; empty when there is none.
std::string pr_left_to_the_sweep(const Repo& repo) {
  std::ifstream in(repo.root() / "ci" / "runs" / ".current", std::ios::binary);
  const std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (!std::regex_search(marker, m, std::regex(" pr=([0-9a-f-]{36})"))) return "";
  return m[1].str();
}

// The errnos a kind of call can fail with here, the first its most likely.
const std::vector<std::string>& errnos_of(const std::string& kind) {
  static const std::map<std::string, std::vector<std::string>> by_kind = {
      {"open", {"EMFILE", "EIO"}},
      {"create", {"ENOSPC", "EMFILE", "EIO"}},
      {"pipe", {"EMFILE"}},
      {"write", {"ENOSPC", "EIO"}},
      {"copy_file_range", {"ENOSPC", "EIO"}},
      {"rename", {"ENOSPC", "EIO"}},
      {"link", {"ENOSPC", "EIO"}},
      {"mkdir", {"ENOSPC", "EIO"}},
      {"fsync", {"EIO", "ENOSPC"}},
      {"ftruncate", {"EIO"}},
      {"spawn", {"ENOMEM", "EMFILE"}},
  };
  static const std::vector<std::string> other = {"EIO"};
  const auto it = by_kind.find(kind);
  return it == by_kind.end() ? other : it->second;
}

// A point to fail: time `time` of a place, with an errno, in a round of the shape it was
// counted in (a round's shape: whether its index is odd, which ties a run to a pull request).
struct Point {
  std::string place;
  long time;
  std::string errno_name;
  int shape;
  // Whether a record had landed before it: a write failing there fails after a write.
  bool after_landing;
  // The place and its time as a failure line shows them.
  std::string label() const {
    return place + (time == 1 ? "" : " (time " + std::to_string(time) + ")");
  }
  bool writes_store() const {
    static const std::regex writing(
        "(create|write|copy_file_range|fsync|rename|link|mkdir) "
        "\\$BASE/repo/\\.brelt/.*");
    return std::regex_match(place, writing);
  }
  std::string kind() const { return place.substr(0, place.find(' ')); }
};

// Whether a call lands something in the store: a rename onto a name that is no temporary one.
bool lands(const Call& c) {
  static const std::regex landing("rename .* -> \\$BASE/repo/\\.brelt/.*");
  static const std::regex temporary("\\.tmp(\\.[#-]+)?$|/\\.[^/]*$");
  return std::regex_match(c.place, landing) &&
         !std::regex_search(c.place.substr(c.place.find(" -> ")), temporary);
}

// The points of the counted runs: every place at its first time, its second, and a seeded one
// of its later times (a record written twice fails apart at each write), each in a seeded one
// of the shapes that met it, with a seeded errno of its kind, in the order they were met.
std::vector<Point> fault_points(const std::vector<std::vector<Call>>& shapes,
                                std::mt19937_64& rng) {
  struct Met {
    std::vector<int> shapes;
    std::map<int, long> times;  // how many times each shape met the place
    bool after_landing = false;
  };
  std::vector<std::pair<std::string, long>> order;
  std::map<std::pair<std::string, long>, Met> met;
  for (size_t shape = 0; shape < shapes.size(); ++shape) {
    std::map<std::string, long> seen;
    bool landed = false;
    for (const Call& c : shapes[shape]) {
      const long time = ++seen[c.place];
      const std::pair<std::string, long> key = {c.place, std::min(time, 3L)};
      Met& m = met[key];
      if (m.shapes.empty()) order.push_back(key);
      if (m.shapes.empty() || m.shapes.back() != static_cast<int>(shape)) {
        m.shapes.push_back(static_cast<int>(shape));
      }
      m.times[static_cast<int>(shape)] = time;
      m.after_landing = m.after_landing || landed;
      landed = landed || lands(c);
    }
  }
  std::vector<Point> points;
  for (const auto& key : order) {
    Met& m = met[key];
    const int shape = m.shapes[std::uniform_int_distribution<size_t>(0, m.shapes.size() - 1)(rng)];
    const long time =
        key.second < 3 ? key.second : std::uniform_int_distribution<long>(3, m.times[shape])(rng);
    const std::vector<std::string>& errnos = errnos_of(key.first.substr(0, key.first.find(' ')));
    const std::string errno_name =
        errnos[std::uniform_int_distribution<size_t>(0, errnos.size() - 1)(rng)];
    points.push_back({key.first, time, errno_name, shape, m.after_landing});
  }
  return points;
}

// How many points of a command run: all of them when KELVO_HARNESS_IO_POINTS says "all", that
// many when it gives a number, else as many as the time of a run of the suite allows.
size_t points_per_command() {
  const char* given = std::getenv("KELVO_HARNESS_IO_POINTS");
  if (given != nullptr && std::string(given) == "all") return SIZE_MAX;
  if (given != nullptr && *given != '\0') return std::stoul(given);
  return static_cast<size_t>(scaled(16));
}

// A seeded choice of at most `cap` points, in their order: every kind of call once, then every
// write to the store after a record landed (a failure there must say what landed), then the
// others.
std::vector<Point> chosen_points(const std::vector<Point>& points, size_t cap,
                                 std::mt19937_64& rng) {
  if (points.size() <= cap) return points;
  std::vector<bool> take(points.size(), false);
  size_t taken = 0;
  auto take_from = [&](std::vector<size_t> candidates) {
    std::shuffle(candidates.begin(), candidates.end(), rng);
    for (size_t i : candidates) {
      if (taken == cap) return;
      if (!take[i]) {
        take[i] = true;
        ++taken;
      }
    }
  };
  std::vector<std::string> kinds;
  for (const Point& p : points) {
    if (std::find(kinds.begin(), kinds.end(), p.kind()) == kinds.end()) kinds.push_back(p.kind());
  }
  for (const std::string& kind : kinds) {
    std::vector<size_t> of_kind;
    for (size_t i = 0; i < points.size(); ++i) {
      if (points[i].kind() == kind) of_kind.push_back(i);
    }
    std::shuffle(of_kind.begin(), of_kind.end(), rng);
    take_from({of_kind.front()});
  }
  std::vector<size_t> after_landing, rest;
  for (size_t i = 0; i < points.size(); ++i) {
    (points[i].after_landing && points[i].writes_store() ? after_landing : rest).push_back(i);
  }
  take_from(after_landing);
  take_from(rest);
  std::vector<Point> out;
  for (size_t i = 0; i < points.size(); ++i) {
    if (take[i]) out.push_back(points[i]);
  }
  return out;
}

// kelvo's environment for a run with the fault module: counting only, or failing `point`.
Env fault_env(const Repo& repo, const fs::path& trace, const Point* point) {
  Env env = {{"LD_PRELOAD", KELVO_IO_FAULT},
             {"KELVO_IO_FAULT_TRACE", trace.string()},
             {"KELVO_IO_FAULT_BASE", repo.tmp().parent_path().string()}};
  if (point != nullptr) {
    env.insert(env.end(), {{"KELVO_IO_FAULT_PLACE", point->place},
                           {"KELVO_IO_FAULT_TIME", std::to_string(point->time)},
                           {"KELVO_IO_FAULT_ERRNO", point->errno_name}});
  }
  // The sanitizer's runtime wants to be loaded first; the module comes first here, and
  // interposes on the runtime's own interceptors, which it finds next.
  if (kSanitized) {
    const char* given = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(given != nullptr ? given : "") +
                                         (given != nullptr && *given != '\0' ? ":" : "") +
                                         "verify_asan_link_order=0");
  }
  return env;
}

// (f) A change a gate landed under its fault is landed once: gated again, it is found landed.
// The patch's identity is what finds it, and a fault must not change it.
void check_landed_once(const Repo& repo, Ledger& ledger, const Args& args, const RunResult& r,
                       Failures& f) {
  std::smatch m;
  if (!(args[0] == "merge" || (args[0] == "pr" && args[1] == "merge")) ||
      !std::regex_search(r.out, m, std::regex("^merged (" + kUuid + ")\n"))) {
    return;
  }
  const std::string id = m[1].str();
  std::string head = args[0] == "merge" ? args[1] : "";
  if (head.empty()) {
    const RunResult list = repo.kelvo({"pr", "list", "--json"});
    if (std::regex_search(
            list.out, m,
            std::regex("\"head\":\"([^\"]*)\",\"draft\":[a-z]+,\"databaseId\":\"" + id + "\""))) {
      head = m[1].str();
    }
  }
  if (head.empty()) return;
  const RunResult again = repo.kelvo({"merge", head});
  note(ledger, {"merge", head}, again);
  if (again.out != "already landed: " + id + "\n") {
    f.push_back("(f) change " + id + " landed under the fault, and `kelvo merge " + head +
                "` of the same change answers " + quoted(again.out + again.err));
  }
}

// A limit a command runs under: the shell's words, and what it is.
struct Limit {
  std::string ulimit;
  std::string what;
};

// The round's command under a limit of the shell's, which its children inherit. A signal that
// ended it shows as a shell shows it, 128 and its number.
RunResult run_limited_by(const Repo& repo, const Round& round, Env env, const std::string& ulimit) {
  RunSpec spec = repo.spec(round.killed, env, true);
  spec.argv.insert(spec.argv.begin(), {"sh", "-c", ulimit + " && exec \"$0\" \"$@\""});
  spec.in = StdinSpec::buffer(round.stdin_text);
  RunResult r;
  auto ran = run_process(spec);
  if (!ran) return r;
  r.code = ran->status.exited ? ran->status.code : 128 + ran->status.code;
  r.out = std::move(ran->out);
  r.err = std::move(ran->err);
  return r;
}

// Figures printed once every command ran.
struct Figures {
  int commands = 0;
  long calls = 0;
  int points = 0;
  int limits = 0;
  int faulted = 0;
  int reached = 0;
  int failed = 0;
};

// The last error line of a run's standard error, without "error: "; empty when there is none.
std::string error_message(const RunResult& r) {
  std::string message;
  for (const std::string& line : lines_of(r.err)) {
    if (line.rfind("error: ", 0) == 0) message = line.substr(7);
  }
  return message;
}

// (g) A run that failed under the fault names the fault's cause: exit 1 and an error line that
// says an I/O error, no space, no descriptors, no memory or a file too large. A child that could
// not be started (the failed call `fault` was its spawn or pipe, or a limit bound it) is also
// named by the outcome the command gives a script that could not start (a step, a build or an
// install that failed).
void check_cause(const std::string& command, const RunResult& r, const std::string& fault,
                 Failures& f) {
  const std::string message = error_message(r);
  if (r.code != 1) {
    f.push_back("(g) " +
                (r.code > 128 ? "ends by signal " + std::to_string(r.code - 128)
                              : "exits " + std::to_string(r.code)) +
                ", not 1: " + quoted(r.err));
    if (message.empty()) return;
  }
  if (message.empty()) {
    f.push_back("(g) fails with no error line: " + quoted(r.err));
    return;
  }
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  static const std::regex git_progress(
      "(preparing worktree|head is now at|switched to|already on|checking patch|applied patch|"
      "applying: |enumerating objects|counting objects|updating files|fast-forward|"
      "removing worktree|deleted branch)");
  static const std::regex cause(
      "io error|i/o error|input/output error|no space|too many open files|out of memory|"
      "cannot allocate memory|file too large");
  // init names the file it could not write, and nothing else.
  static const std::regex init_file("\\.gitignore|[a-z]+\\.(md|env)");
  // Each may be followed by what landed before it ("; release v1 was created").
  static const std::regex child_outcome(
      "^ci run [^ ]+: fail(;.*)?$|^ci fail: |: build failed(;.*)?$|"
      "^install failed(;.*)?$");
  // git's own error line, quoted after the git command that failed: its cause as git tells it.
  static const std::regex git_error("^git [a-z-]+: (fatal|error): ");
  // A child that could not start for the fault (a limit binds every child), or a build's
  // directory that could not be made.
  const bool child_start = fault.empty() || fault == "spawn" || fault == "pipe" ||
                           (fault == "mkdir" && lower.find("build failed") != std::string::npos);
  const std::string said = "\"error: " + message + "\"";
  if (lower.find("not found") != std::string::npos) {
    f.push_back("(g) the cause is misnamed: " + said + ", a \"not found\" of what exists");
  } else if (std::regex_search(lower, git_progress)) {
    f.push_back("(g) the cause is misnamed: " + said + " quotes git's progress line");
  } else if (!std::regex_search(lower, cause) && !std::regex_search(message, git_error) &&
             !(child_start && std::regex_search(message, child_outcome)) &&
             !(command == "init" && std::regex_match(message, init_file))) {
    f.push_back("(g) the cause is misnamed: " + said + " names no I/O error, no space, no " +
                "descriptors and no memory");
  }
}

// (h) A run that failed after a record of the store landed says so after its cause
// ("...; issue <id> was created"), naming the record. A command's outcome that is itself a
// record (a gate's failed CI, a release whose build failed) says it by its words; the ci word
// and state a run or a gate leaves on a pull request are the business of (d) and (f).
void check_landed(const Repo& repo, const std::string& command, const RunResult& r, Failures& f) {
  const std::string message = error_message(r);
  if (std::regex_search(message, std::regex("^ci fail: |: build failed$"))) return;
  // What init made stays made, and the next init makes the rest: it names only the file that
  // failed.
  if (command == "init") return;
  const bool sets_pr_ci =
      command.rfind("ci ", 0) == 0 || command == "merge" || command == "pr merge";
  const std::regex pr_md("\\.brelt/prs/" + kUuid + "/pr\\.md");
  // Records; anything else git would stage is a leftover, the business of (a).
  static const std::regex record(
      "\\.brelt/(issues/.+\\.md|tasks/.+\\.md|prs/.+\\.(md|diff)|merges/.+\\.md|"
      "releases/.+\\.md|wiki/.+|labels\\.md|milestones\\.md)");
  std::vector<std::string> landed;
  for (const std::string& line : lines_of(repo.git_sh("git status --porcelain -uall"))) {
    if (line.size() < 4) continue;
    const std::string path = line.substr(3);
    if (!std::regex_match(path, record) || path.rfind(".brelt/releases/build/", 0) == 0) continue;
    if (sets_pr_ci && std::regex_match(path, pr_md)) continue;
    landed.push_back(path);
  }
  if (landed.empty()) return;
  std::string paths;
  for (size_t i = 0; i < landed.size() && i < 3; ++i) paths += (i == 0 ? "" : ", ") + landed[i];
  if (landed.size() > 3) paths += " and " + std::to_string(landed.size() - 3) + " more";
  const size_t semi = message.find("; ");
  if (semi == std::string::npos) {
    f.push_back("(h) \"error: " + message + "\" after " + paths +
                " landed, and it says nothing of what landed");
    return;
  }
  // A record is named by one of the ids of its path (a comment by its own, or by its issue's).
  const std::string said = message.substr(semi);
  const std::regex id(kUuid);
  for (const std::string& path : landed) {
    bool has_id = false, named = false;
    for (auto it = std::sregex_iterator(path.begin(), path.end(), id); it != std::sregex_iterator();
         ++it) {
      has_id = true;
      named = named || said.find((*it)[0].str()) != std::string::npos;
    }
    if (has_id && !named) {
      f.push_back("(h) \"error: " + message + "\" after " + path + " landed names not that record");
    }
  }
}

// For a run that succeeded under its fault, whether it has done what it printed, where the
// lists of the ledger do not look: empty when it has.
std::string answer_false(const Repo& repo, const Args& args, const RunResult& r) {
  const std::string command = args.size() > 1 ? args[0] + " " + args[1] : args[0];
  std::smatch m;
  if (args[0] == "issue" && command != "issue create") {
    // The issue as printed, up to its comments, is the issue as it now reads.
    const std::string printed = r.out.substr(0, r.out.find(",\"comments\":"));
    const RunResult v = repo.kelvo({"issue", "view", args[2], "--json"});
    if (command == "issue comment") {
      if (!std::regex_search(r.out, m, std::regex("^\\{\"id\":\"(" + kUuid + ")\""))) {
        return "it printed no comment: " + quoted(r.out);
      }
      if (v.out.find("\"id\":\"" + m[1].str() + "\"") == std::string::npos) {
        return "issue view " + args[2] + " shows no comment " + m[1].str();
      }
    } else if (v.out.rfind(printed, 0) != 0) {
      return "it printed " + quoted(printed) + ", issue view " + args[2] + " shows " +
             quoted(v.out + v.err);
    }
  } else if (command == "task move" || command == "task done") {
    const std::string printed = r.out.substr(0, r.out.find('\n'));
    const RunResult list = repo.kelvo({"task", "list", "--json"});
    if (printed.empty() || list.out.find(printed) == std::string::npos) {
      return "it printed " + quoted(printed) + ", task list does not show it";
    }
  } else if (command == "label edit" || command == "milestone edit") {
    const RunResult list = repo.kelvo({args[0], "list", "--json"});
    if (!std::regex_search(list.out, std::regex("\\{\"name\":\"" + args[2] +
                                                "\"[^}]*\"description\":\"" + args[4] + "\""))) {
      return args[0] + " list does not show description " + args[4] + ": " + quoted(list.out);
    }
  } else if (command == "pr review" || command == "pr comment") {
    const std::string id = r.out.substr(0, r.out.find('\n'));
    std::error_code ec;
    bool found = false;
    for (const auto& e : fs::directory_iterator(repo.root() / "prs", ec)) {
      const fs::path file = e.path() / "reviews" / (id + ".md");
      if (fs::exists(file)) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        found = text.str().find("\n---\n" + args[4]) != std::string::npos;
      }
    }
    if (!found) return "it printed " + quoted(id) + ", and no whole review file of it is stored";
  } else if (command == "ci run" || command == "ci rerun") {
    if (std::regex_search(r.out, m, std::regex("^([0-9T.Z-]+) (pass|fail)\n"))) {
      const RunResult log = repo.kelvo({"ci", "log", m[1].str()});
      for (const auto& [name, text] : kSteps) {
        if (log.out.find("== " + name + ".log ==\n") == std::string::npos) {
          return "run " + m[1].str() + " has no log of step " + name + ": " +
                 quoted(log.out + log.err);
        }
      }
    }
  } else if (command == "ci cancel") {
    if (std::regex_search(r.out, m, std::regex("^([0-9T.Z-]+) cancelled\n"))) {
      const RunResult list = repo.kelvo({"ci", "list"});
      if (list.out.find(m[1].str() + "  cancelled\n") == std::string::npos) {
        return "it printed " + quoted(r.out) + ", ci list shows " + quoted(list.out);
      }
    }
  }
  return "";
}

// Fails each point of `c` once, then runs the rest of its round and checks every invariant.
void fault_case(const KillCase& c, Report& report, Figures& figures) {
  const auto started = Clock::now();
  std::mt19937_64 rng(harness_seed() ^ std::hash<std::string>{}("io " + c.command));
  auto repo = std::make_unique<Repo>(c.fresh_repo_each_round);
  c.setup(*repo);
  const Env leave = c.work == Work::Slow ? Env{{kLeave, "1"}} : Env{};
  auto trace = [&] { return repo->tmp().parent_path() / "trace"; };
  auto run_faulted = [&](const Round& round, const std::string& mark, const Point* point) {
    std::error_code ec;
    fs::remove(trace(), ec);
    Env env = fault_env(*repo, trace(), point);
    env.emplace_back(kMark, mark);
    env.insert(env.end(), leave.begin(), leave.end());
    return repo->kelvo(round.killed, env, round.stdin_text);
  };
  // The counted runs: the command as it runs unfaulted, in rounds of both shapes.
  std::vector<std::vector<Call>> counted;
  for (int shape = 0; shape < 2; ++shape) {
    if (c.fresh_repo_each_round) repo = std::make_unique<Repo>(true);
    const Round round = c.round(*repo, 1000 + shape);
    const std::string mark = "io-count-" + std::to_string(::getpid());
    std::unique_ptr<RunToCancel> run;
    if (c.work == Work::Cancel) {
      run = std::make_unique<RunToCancel>(*repo, mark + "-run", "30",
                                          shape == 1 ? "r" + std::to_string(1000 + shape) : "");
    }
    settle(*repo);
    const RunResult r = run_faulted(round, mark, nullptr);
    EXPECT_EQ(r.code, 0) << c.command << " without a fault: " << r.err;
    counted.push_back(read_trace(trace()));
    kill_marked(mark);
    if (!c.fresh_repo_each_round) settle(*repo);
  }
  const std::vector<Point> all = fault_points(counted, rng);
  const std::vector<Point> points = chosen_points(all, points_per_command(), rng);
  std::map<std::string, int> kinds;
  for (const Call& call : counted[0]) ++kinds[call.kind()];
  std::cout << "[harness] io: " << c.command << ": " << counted[0].size() << " calls (";
  for (const auto& [kind, n] : kinds) {
    std::cout << (kind == kinds.begin()->first ? "" : ", ") << kind << " " << n;
  }
  std::cout << "), " << all.size() << " fault points, " << points.size() << " failed in turn"
            << std::endl;
  ++figures.commands;
  figures.calls += static_cast<long>(counted[0].size());
  figures.points += static_cast<int>(all.size());
  figures.faulted += static_cast<int>(points.size());
  // The limits: commands that start children run once under a file-size limit and once under
  // a limit of open descriptors, which bind git and the scripts as well as kelvo.
  std::vector<Limit> limits;
  if (c.work != Work::Quick || c.command == "pr create") {
    limits.push_back(
        {"ulimit -f " + std::to_string(1 << std::uniform_int_distribution<int>(0, 4)(rng)),
         "a file-size limit"});
    limits.push_back({"ulimit -n " + std::to_string(std::uniform_int_distribution<int>(6, 14)(rng)),
                      "a limit of open descriptors"});
  }
  figures.limits += static_cast<int>(limits.size());
  Ledger ledger;
  const size_t rounds = points.size() + limits.size();
  for (size_t i = 0; i < rounds; ++i) {
    const Point* point = i < points.size() ? &points[i] : nullptr;
    const Limit* limit = point == nullptr ? &limits[i - points.size()] : nullptr;
    if (c.fresh_repo_each_round) {
      repo = std::make_unique<Repo>(true);
      ledger = Ledger{};
    }
    const int index = 2 * static_cast<int>(i) + (point != nullptr ? point->shape : 1);
    const Round round = c.round(*repo, index);
    const std::string mark = "io-" + std::to_string(harness_seed()) + "-" + std::to_string(index) +
                             "-" + std::to_string(::getpid());
    // A cancel meets a run of its own, tied to a pull request in rounds of the odd shape.
    std::unique_ptr<RunToCancel> run;
    if (c.work == Work::Cancel) {
      run = std::make_unique<RunToCancel>(*repo, mark + "-run", "30",
                                          index % 2 == 1 ? "r" + std::to_string(index) : "");
    }
    // What the round made before the command is no part of what the command landed.
    settle(*repo);
    std::string where = "fault " + std::to_string(i + 1) + "/" + std::to_string(rounds) +
                        " of `kelvo " + shown(round.killed) + "` ";
    RunResult r;
    // The kind of call that failed; none under a limit, which every call and child meets.
    std::string fault;
    bool reached = true;
    if (point != nullptr) {
      r = run_faulted(round, mark, point);
      const std::vector<Call> calls = read_trace(trace());
      const auto hit = std::find_if(calls.begin(), calls.end(),
                                    [](const Call& call) { return !call.fault.empty(); });
      where += "at " + point->label() + " with " + point->errno_name;
      reached = hit != calls.end();
      if (reached) {
        where +=
            " (call " + std::to_string(hit->number) + " of the run failed with " + hit->fault + ")";
        fault = hit->kind();
        ++figures.reached;
      } else {
        where += " (not reached: the run made " + std::to_string(calls.size()) + " calls)";
      }
    } else {
      Env env = {{kMark, mark}};
      env.insert(env.end(), leave.begin(), leave.end());
      r = run_limited_by(*repo, round, env, limit->ulimit);
      where += "under " + limit->what + " (" + limit->ulimit + ")";
    }
    where += " (replay: KELVO_HARNESS_SEED=" + std::to_string(harness_seed()) +
             " KELVO_HARNESS_ONLY='" + c.command + "')";
    Failures f;
    note(ledger, round.killed, r, round.stdin_text);
    if (r.code != 0) {
      ++figures.failed;
      if (reached) {
        check_cause(c.command, r, fault, f);
      } else {
        f.push_back("(g) exits " + std::to_string(r.code) + " with no fault: " + quoted(r.err));
      }
      check_landed(*repo, c.command, r, f);
    } else if (const std::string wrong = answer_false(*repo, round.killed, r); !wrong.empty()) {
      f.push_back("(g) exits 0 under the fault, and its answer is not true: " + wrong);
    } else {
      check_landed_once(*repo, ledger, round.killed, r, f);
    }
    // The faulted command has ended: what it ran is no longer running. (A cancel that failed
    // may leave the run it was to stop going on; that run ends with the commands after it.)
    if (c.work != Work::Cancel) {
      Failures now;
      check_running(repo->kelvo({"ci", "list"}).out, repo->kelvo({"pr", "list", "--json"}).out,
                    now);
      // A run whose pull request could not be set at its end cannot have it read otherwise: its
      // marker, left for that, names the pull request, and the next command's sweep ends it,
      // which (d) holds to once the next command ran.
      const std::string left = pr_left_to_the_sweep(*repo);
      for (std::string& line : now) {
        if (!left.empty() && line.find("pull request " + left + " ") != std::string::npos) {
          continue;
        }
        f.push_back(line + " (right after the faulted command)");
      }
    }
    std::string after;
    for (const Next& next : round.next) {
      RunResult n = repo->kelvo(next.args, next.env, round.stdin_text);
      note(ledger, next.args, n, round.stdin_text);
      if (std::find(next.codes.begin(), next.codes.end(), n.code) == next.codes.end()) {
        f.push_back("(b) the next command `kelvo " + shown(next.args) + "` exits " +
                    std::to_string(n.code) + ": " + quoted(n.out + n.err));
      }
      if (after.empty()) after = "`kelvo " + shown(next.args) + "`";
    }
    if (run) run->check_gone("a faulted `ci cancel`", after, f);
    // An installer that ran to its end leaves what it started running on purpose (it may have
    // started a service); only what a killed install's installer left is the next one's to end.
    // What it left is ended here, so that it is not taken for what the next command left.
    if (c.command != "release install") {
      check_processes(mark, after, f, "the faulted command");
    } else {
      kill_marked(mark);
    }
    check_staging(*repo, f);
    check_lists(*repo, ledger, f);
    report.add(where, f);
    if (!c.fresh_repo_each_round) settle(*repo);
  }
  std::cout << "[harness] io: " << c.command << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms" << std::endl;
}

// The commands of the kill table in groups that run apart, side by side: the issues, the other
// tracker records, the pull requests' own verbs, the gates, CI, and the releases with init.
std::string group_of(const std::string& command) {
  const std::string word = command.substr(0, command.find(' '));
  if (command == "pr merge" || command == "merge") return "gates";
  if (word == "issue" || word == "pr" || word == "ci") return word;
  if (word == "release" || word == "init") return "release";
  return "tracker";
}

class IoFaultMode : public ::testing::TestWithParam<std::string> {};

TEST_P(IoFaultMode, EveryWritingVerb) {
  Report report("I/O-fault mode, " + GetParam());
  Figures figures;
  for (const KillCase& c : kill_table()) {
    if (group_of(c.command) != GetParam() || !chosen(c.command)) continue;
    // A sanitizer build, many times slower, faults a seeded half of the quick commands, as the
    // kill mode kills them: every command is covered over a few runs.
    std::mt19937_64 rng(harness_seed() ^ std::hash<std::string>{}("io skip " + c.command));
    if (kSanitized && c.work == Work::Quick && rng() % 2 == 0) {
      std::cout << "[harness] io: " << c.command << ": left to another seed in this build"
                << std::endl;
      continue;
    }
    fault_case(c, report, figures);
  }
  std::cout << "[harness] io: " << figures.commands << " commands, " << figures.calls
            << " calls counted, " << figures.points << " fault points, " << figures.faulted
            << " failed in turn, " << figures.reached << " reached, " << figures.limits
            << " runs under limits, " << figures.failed << " runs failed" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(KillRaceHarness, IoFaultMode,
                         ::testing::Values("issue", "tracker", "pr", "gates", "ci", "release"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace kelvo::e2e::harness
