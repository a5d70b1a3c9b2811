// The kill-and-race harness. Kill mode: every command that writes, SIGKILLed at seeded random
// moments, then the next command of its family that should clean up after it, and the commands
// of the other families that stop what a killed one left. Race mode: pairs of commands that
// touch one record or one decision, started together, round after round. After every kill and
// every round the same invariants: nothing git would stage beyond whole records, lists that show
// every change a command reported done and nothing half made as done, no process of a killed
// command alive once the next one ran, no run or pull request listed as running with nobody
// running it, a printed number that names what was printed, one landing per change.
//
// The scripts of a killed command leave processes behind, one of which dropped kelvo's mark and
// stays in the script's process group: the harness finds both by a mark of its own.
// The I/O-fault mode, the same commands with one call failing, is io_fault_harness_test.cpp.
//
// The seed comes from KELVO_HARNESS_SEED, or from the clock; it is printed with every failure,
// with the command, the moment of the kill and the invariant, so that a run can be replayed.
#include "kill_race_fixture.h"

namespace kelvo::e2e::harness {
namespace {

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

// Kills `c` at seeded moments, `kills` times, each time followed by the commands of its round,
// and checks the invariants after each. A slow step, build or install sleeps long, and the
// moment of the kill is taken over the time a run with a short sleep takes, so that most kills
// land in the middle.
void kill_case(const KillCase& c, int kills, Report& report) {
  const std::string sleep_long = "30", sleep_short = kSanitized ? "0.6" : "0.3";
  // Each command draws from a generator of its own, so that a replay narrowed to it by
  // KELVO_HARNESS_ONLY kills at the same moments.
  std::mt19937_64 rng(harness_seed() ^ std::hash<std::string>{}(c.command));
  // A sanitizer build, many times slower, kills a seeded half of the quick commands: every
  // command is covered over a few runs, and the slow ones, which start processes, every time.
  if (kSanitized && c.work == Work::Quick && rng() % 2 == 0) {
    std::cout << "[harness] " << c.command << ": left to another seed in this build" << std::endl;
    return;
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
    EXPECT_TRUE(
        measured_run
            ->start(repo->spec({"ci", "run"}, {{kMark, measure_mark}, {kSleep, sleep_long}}, false))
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
  for (int k = 0; k < kills; ++k) {
    if (c.fresh_repo_each_round) {
      repo = std::make_unique<Repo>(true);
      ledger = Ledger{};
    }
    const Round round = c.round(*repo, k);
    const std::string mark = "kill-" + std::to_string(harness_seed()) + "-" + std::to_string(k) +
                             "-" + std::to_string(::getpid());
    // A cancel is killed while a run of its own goes on, every other time tied to a pull
    // request; that run is swept by the cancel.
    std::unique_ptr<RunToCancel> run;
    if (c.work == Work::Cancel) {
      run = std::make_unique<RunToCancel>(*repo, mark + "-run", sleep_long,
                                          k % 2 == 1 ? "r" + std::to_string(k) : "");
    }
    // The moment as a share of the measured duration, so that a replay lands at the same
    // point of the work whatever this machine's speed.
    const double share = std::uniform_real_distribution<double>(0, 1.2)(rng);
    const auto delay =
        std::chrono::microseconds(static_cast<int64_t>(share * static_cast<double>(full.count())));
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
                              " of `kelvo " + shown(round.killed) + "` at " + moment;
    EXPECT_TRUE(kill_after(spec, delay)) << where;
    Failures f;
    check_staging(*repo, f);
    for (std::string& line : f) line += " (right after the kill)";
    std::string after;
    for (const Next& next : round.next) {
      RunResult r = repo->kelvo(next.args, next.env, round.stdin_text);
      note(ledger, next.args, r, round.stdin_text);
      if (std::find(next.codes.begin(), next.codes.end(), r.code) == next.codes.end()) {
        f.push_back("(b) the next command `kelvo " + shown(next.args) + "` exits " +
                    std::to_string(r.code) + ": " + quoted(r.out + r.err));
      }
      if (after.empty()) after = "`kelvo " + shown(next.args) + "`";
    }
    // The cancel after the killed one ended the run; nothing of it may be left.
    if (run) run->check_gone("a killed `ci cancel`", after, f);
    if (c.swept) {
      check_processes(mark, after, f);
    } else {
      const size_t left = marked_processes(mark).size();
      if (left > 0) {
        std::cout << "[harness] note: " << left << " processes of the killed `kelvo "
                  << shown(round.killed) << "` were alive after " << after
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

TEST(KillRaceHarness, KillMode) {
  Report report("kill mode");
  const int quick_kills = scaled(4), slow_kills = scaled(3);
  const std::vector<KillCase> table = kill_table();
  print_table(table, quick_kills, slow_kills);
  for (const KillCase& c : table) {
    if (!chosen(c.command)) continue;
    kill_case(c, (c.work == Work::Quick ? quick_kills : slow_kills) * c.kill_factor, report);
  }
}

// Kills whose leftovers the next command of another family must stop, since whatever a
// command started is found by the next workflow command of any family: a gate's steps by the
// next run, a run's steps (and its pull request's check) by the next gate or release build.
std::vector<KillCase> across_table() {
  const auto n = [](int k) { return std::to_string(k); };
  const auto none = [](Repo&) {};
  const auto run = [n](Repo& r, int k) {
    Args args = {"ci", "run"};
    if (k % 2 == 1) args.push_back(r.pull_request("q" + n(k)));
    return args;
  };
  std::vector<KillCase> t;
  t.push_back({"pr merge, then ci run", Work::Slow, none, [n](Repo& r, int k) {
                 return Round{{"pr", "merge", r.pull_request("p" + n(k))}, {{{"ci", "run"}}}};
               }});
  t.push_back({"merge, then ci run", Work::Slow, none, [n](Repo& r, int k) {
                 r.branch("b" + n(k));
                 return Round{{"merge", "b" + n(k)}, {{{"ci", "run"}}}};
               }});
  t.push_back({"ci run, then merge", Work::Slow, none, [n, run](Repo& r, int k) {
                 r.branch("g" + n(k));
                 return Round{run(r, k), {{{"merge", "g" + n(k)}}}};
               }});
  t.push_back({"ci run, then pr merge", Work::Slow, none, [n, run](Repo& r, int k) {
                 const std::string id = r.pull_request("h" + n(k));
                 return Round{run(r, k), {{{"pr", "merge", id}}}};
               }});
  t.push_back({"ci run, then release create", Work::Slow, none, [n, run](Repo& r, int k) {
                 return Round{run(r, k), {{{"release", "create", "v" + n(k), "--notes", "-"}}}};
               }});
  return t;
}

TEST(KillRaceHarness, KillModeAcrossFamilies) {
  Report report("kill mode across families");
  const int kills = scaled(3);
  const std::vector<KillCase> table = across_table();
  std::cout << "[harness] kills across families:";
  for (const KillCase& c : table) std::cout << " " << c.command << " x" << kills << ";";
  std::cout << std::endl;
  for (const KillCase& c : table) {
    if (chosen(c.command)) kill_case(c, kills, report);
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
}  // namespace kelvo::e2e::harness
