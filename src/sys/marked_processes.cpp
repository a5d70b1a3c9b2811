// Marks in the environment of scripts, and the end of the processes that carry one.
#include "sys/marked_processes.h"

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sys/fd.h"
#include "sys/proc_identity.h"

namespace kelvo {

namespace {

// Far above the environment the kernel lets a program start with; a larger one is passed over.
constexpr size_t kEnvironCap = size_t{16} << 20;
// A process that forks as fast as it is killed is looked for again this many times.
constexpr int kRounds = 200;
// How long a killed process is given to end; only one stuck in the kernel takes longer.
constexpr std::chrono::milliseconds kExitWait{5000};

// The whole of /proc/<pid>/environ; none when it cannot be read (another user's process, one
// that has ended) or is larger than any environment a program starts with.
std::optional<std::string> read_environ(const std::string& pid) {
  return read_proc("/proc/" + pid + "/environ", kEnvironCap);
}

// Whether a comma-separated list of marks holds `mark`.
bool list_holds(std::string_view list, std::string_view mark) {
  while (true) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == mark) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string_view own_marks() {
  const char* own = std::getenv(std::string(kMarkVariable).c_str());
  return own == nullptr ? std::string_view() : std::string_view(own);
}

// Kills every process of ours that carries the mark once; those it killed, which may still be
// on their way out.
std::vector<ProvenProcess> kill_marked_once(std::string_view mark) {
  std::vector<ProvenProcess> killed;
  for_each_other_process([&](ProcessId pid, bool ours) {
    if (!ours) return;
    // The stamp first: the process that is proven below is the one whose environment was read
    // in between, not a later holder of its id.
    const auto stamp = ProcessStamp::of(pid);
    if (!stamp) return;
    const auto environ = read_environ(std::to_string(pid));
    if (!environ || !environment_carries(*environ, mark)) return;
    if (auto proven = ProvenProcess::find(*stamp)) {
      proven->kill_outright();
      killed.push_back(std::move(*proven));
    }
  });
  return killed;
}

}  // namespace

bool is_mark(std::string_view word) {
  if (word.size() < 8 || word.size() > 64) return false;
  for (char c : word) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string marks_for_children(std::string_view mark) {
  const std::string_view inherited = own_marks();
  if (inherited.empty()) return std::string(mark);
  std::string marks(inherited);
  marks += ',';
  marks += mark;
  return marks;
}

bool environment_carries(std::string_view environ, std::string_view mark) {
  if (!is_mark(mark)) return false;
  while (!environ.empty()) {
    const size_t end = environ.find('\0');
    const std::string_view entry = environ.substr(0, end);
    environ.remove_prefix(end == std::string_view::npos ? environ.size() : end + 1);
    if (entry.size() > kMarkVariable.size() &&
        entry.substr(0, kMarkVariable.size()) == kMarkVariable &&
        entry[kMarkVariable.size()] == '=' &&
        list_holds(entry.substr(kMarkVariable.size() + 1), mark)) {
      return true;
    }
  }
  return false;
}

void kill_marked(std::string_view mark) {
  // A command that carries the mark itself was started by the scripts it would end: it is part
  // of what a later command stops, not the one to stop it.
  if (!is_mark(mark) || list_holds(own_marks(), mark) || !proc_is_ours()) return;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<ProvenProcess> killed = kill_marked_once(mark);
    if (killed.empty()) return;
    // A killed process gives up its environment before it has ended: the next look would not
    // find it, and it would still be running when this returns. Those forked before the kill
    // are found next time.
    for (const ProvenProcess& p : killed) {
      ignore_failure(p.wait_gone(kExitWait), "only a process stuck in the kernel outlives a kill");
    }
  }
}

}  // namespace kelvo
