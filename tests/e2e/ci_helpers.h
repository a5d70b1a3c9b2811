// Shared pieces of the CI end-to-end tests: step scripts, run names and summaries with their
// clock-dependent values masked, and the processes a run leaves, seen through /proc.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/record_files.h"
#include "harness.h"
#include "sys/proc_identity.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;

// Writes an executable step script (or a plain file with `executable` false).
inline void write_step(const TempDir& dir, const std::string& name, const std::string& script,
                       bool executable = true) {
  dir.write(".brelt/ci/steps/" + name, script);
  fs::permissions(dir.path() / ".brelt/ci/steps" / name,
                  executable ? fs::perms(0755) : fs::perms(0644));
}

// Stores the open pull request `id` (from the branch feature into main) that a run is tied to;
// false when it could not be written.
inline bool write_open_pr(const TempDir& dir, const std::string& id) {
  Pr pr;
  pr.id = id;
  pr.title = "t";
  pr.state = "open";
  pr.base = "main";
  pr.head = "feature";
  pr.created = "2026-12-11T01:44:25.123457001Z";
  return write_pr_file(dir.path() / ".brelt", "prs/" + id + "/pr.md", pr, "body\n").ok();
}

// What may come after a full gate that was killed while its step ran: another full gate (of
// the branch feat2), the light gate of pull request 1 (whose id is `pr`) or a cancel, each with
// what it answers. "merged ID\n" stands for the id the gate gives its branch's pull request.
struct AfterKilledGate {
  std::vector<std::string> next;
  int code;
  std::string out;
  std::string err;
};
inline std::vector<AfterKilledGate> commands_after_a_killed_gate(const std::string& pr) {
  return {
      {{"merge", "feat2"}, 0, "merged ID\n", ""},
      {{"pr", "merge", "1"}, 0, "merged " + pr + "\n", ""},
      {{"ci", "cancel"}, 1, "", "error: ci: no running run\n"},
  };
}

// The run directories, oldest first.
inline std::vector<std::string> run_names(const TempDir& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/ci/runs", ec)) {
    const std::string n = e.path().filename().string();
    if (n.front() != '.') names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The summary with its created time and durations masked, and the run name as RUN.
inline std::string masked(std::string text, const std::string& run) {
  text = std::regex_replace(text, std::regex("duration_ms: [0-9]+"), "duration_ms: D");
  text = std::regex_replace(text, std::regex("created: [0-9T:.Z-]+"), "created: C");
  for (size_t at; !run.empty() && (at = text.find(run)) != std::string::npos;) {
    text.replace(at, run.size(), "RUN");
  }
  return text;
}

inline std::string summary_of(const TempDir& dir, const std::string& run) {
  return dir.read(".brelt/ci/runs/" + run + "/summary.md");
}

// A finished run's summary as the writer makes it, in runs/<name>, naming the run `run`.
inline void write_summary(const TempDir& dir, const std::string& name, const std::string& run,
                          const std::string& verdict) {
  dir.write(".brelt/ci/runs/" + name + "/summary.md",
            "---\nrun: " + run + "\nverdict: " + verdict +
                "\ncreated: 2026-12-11T01:44:25.123457001Z\nsteps: []\n---\n" + verdict + ".\n");
}

inline std::string log_of(const TempDir& dir, const std::string& run, const std::string& step) {
  return dir.read(".brelt/ci/runs/" + run + "/steps/" + step + ".log");
}

// A process as a step records it: "<pid> <start time>" (field 22 of /proc/<pid>/stat).
struct Recorded {
  pid_t pid = 0;
  uint64_t start = 0;
};

// Every "<pid> <start>" line of a file a step wrote.
inline std::vector<Recorded> recorded_processes(const std::string& text) {
  std::vector<Recorded> out;
  std::smatch m;
  const std::regex line("([0-9]+) ([0-9]+)\n");
  for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, line); it = m[0].second) {
    out.push_back({static_cast<pid_t>(std::stoi(m[1].str())), std::stoull(m[2].str())});
  }
  return out;
}

// The shell line a step uses to record the process whose id is `pid_expr` into `file`.
inline std::string record_line(const std::string& pid_expr, const std::string& file) {
  return "echo \"" + pid_expr + " $(cut -d' ' -f22 /proc/" + pid_expr + "/stat)\" >> " + file +
         "\n";
}

// The lines of a script that start three processes that would outlive it and record them in
// the file `procs`: a child in its group (which would touch "<procs>.late" after 30 s), one in
// a session of its own, and a grandchild whose parent has gone.
inline std::string leave_processes(const std::string& procs) {
  return "(sleep 30; touch \"" + procs + ".late\") &\n" + record_line("$!", procs) +
         "setsid sleep 31 &\n" + record_line("$!", procs) +
         "sh -c 'sleep 32 & echo \"$! $(cut -d\" \" -f22 /proc/$!/stat)\" >> " + procs + "'\n";
}

// Whether the recorded process still runs: the same id with the same start time, not a
// zombie.
inline bool still_running(const Recorded& p) {
  const auto stat = read_proc_stat(p.pid);
  return stat && stat->start_time == p.start && stat->state != 'Z' && stat->state != 'X';
}

// Which of the recorded processes still run, as "<pid> " words (empty when none does).
inline std::string running_of(const std::vector<Recorded>& recorded) {
  std::string out;
  for (const Recorded& p : recorded) {
    if (still_running(p)) out += std::to_string(p.pid) + " ";
  }
  return out;
}

// The processes, zombies left out, whose environment holds the entry `entry` ("NAME=value"),
// as "<pid> " words in /proc's order: a test puts a mark of its own into a command's
// environment and finds by it whatever the command started, however it is named or grouped.
inline std::string processes_with(const std::string& entry) {
  std::string out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool marked = false;
    for (size_t at = 0, end; !marked && at < env.size(); at = end + 1) {
      end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      marked = env.compare(at, end - at, entry) == 0;
    }
    const auto stat = read_proc_stat(static_cast<pid_t>(std::stol(name)));
    if (marked && stat && stat->state != 'Z' && stat->state != 'X') out += name + " ";
  }
  ::closedir(proc);
  return out;
}

// How many words processes_with gave.
inline size_t count_of(const std::string& words) {
  return static_cast<size_t>(std::count(words.begin(), words.end(), ' '));
}

// Kills the processes of "<pid> " words outright: what a failed check left goes with the test.
inline void kill_processes(const std::string& words) {
  for (size_t at = 0, end; (end = words.find(' ', at)) != std::string::npos; at = end + 1) {
    ::kill(static_cast<pid_t>(std::stol(words.substr(at, end - at))), SIGKILL);
  }
}

// Every recorded process as "<pid> " words: what running_of says while all of them run.
inline std::string pids_of(const std::vector<Recorded>& recorded) {
  std::string out;
  for (const Recorded& p : recorded) out += std::to_string(p.pid) + " ";
  return out;
}

}  // namespace kelvo::e2e
