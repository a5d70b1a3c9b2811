// The child subreaper, one process group per script, and the sweep of what is left.
#include "sys/containment.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sys/dir_list.h"
#include "sys/proc_identity.h"
#include "sys/result.h"
#include "sys/signal_defer.h"

namespace kelvo {

namespace {

void parse_ids(std::string_view text, std::vector<pid_t>& out) {
  pid_t v = 0;
  bool in_number = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      in_number = true;
    } else {
      if (in_number && v > 0) out.push_back(v);
      v = 0;
      in_number = false;
    }
  }
  if (in_number && v > 0) out.push_back(v);
}

// The children of every thread of this process, as the kernel lists them; none when /proc
// cannot tell (the caller then looks through every process).
std::optional<std::vector<pid_t>> listed_children() {
  const std::string dir = "/proc/" + std::to_string(::getpid()) + "/task";
  auto tasks = DirReader::open(dir);
  if (!tasks) return std::nullopt;
  std::vector<pid_t> kids;
  DirEntry task;
  for (auto more = tasks->next(task); more && *more; more = tasks->next(task)) {
    if (task.name[0] < '0' || task.name[0] > '9') continue;
    auto text = read_proc(dir + "/" + task.name + "/children");
    if (!text) return std::nullopt;
    parse_ids(*text, kids);
  }
  return kids;
}

// The children of this process found by looking at every process's parent.
std::vector<pid_t> scanned_children() {
  std::vector<pid_t> kids;
  auto proc = DirReader::open("/proc");
  if (!proc) return kids;
  const pid_t self = ::getpid();
  DirEntry entry;
  for (auto more = proc->next(entry); more && *more; more = proc->next(entry)) {
    std::vector<pid_t> id;
    if (entry.name[0] < '0' || entry.name[0] > '9') continue;
    parse_ids(entry.name, id);
    if (id.size() != 1) continue;
    const auto stat = read_proc_stat(id[0]);
    if (stat && stat->ppid == self) kids.push_back(id[0]);
  }
  return kids;
}

// Reaps every child that has ended; true when this process has no child left at all.
bool reap_ended() {
  for (;;) {
    int status;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return r < 0 && errno == ECHILD;
  }
}

}  // namespace

Containment::Containment() {
  int held = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &held, 0, 0, 0) == 0) was_subreaper_ = held != 0;
  if (!was_subreaper_) {
    ignore_failure(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0),
                   "without it (an old kernel) orphans go to init; the sweep then finds fewer of "
                   "them");
  }
}

Containment::~Containment() {
  sweep();
  if (!was_subreaper_) {
    ignore_failure(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0),
                   "it fails only where the adoption could not be had either");
  }
}

Result<RunOutput, SpawnError> Containment::run(const RunSpec& spec, const StartedFn& started) {
  RunSpec grouped = spec;
  grouped.own_process_group = true;
  // A script that the command's end must not wait for: whatever it does about the signal that
  // stops the command, its group is killed.
  return run_process_passing_signals(grouped, started, SIGKILL);
}

void Containment::sweep() {
  // Ids taken from /proc are used only when /proc numbers processes as we do; the ids of our
  // own children stay theirs until we reap them, so killing them by id reaches no stranger.
  const bool trusted = proc_is_ours();
  for (;;) {
    if (reap_ended()) return;
    if (!trusted) return;
    std::vector<pid_t> kids;
    if (auto listed = listed_children()) kids = std::move(*listed);
    if (kids.empty()) kids = scanned_children();
    if (kids.empty()) {
      // A child that has just ended shows in neither list; one that is still there but
      // invisible cannot be reached by id.
      if (reap_ended()) return;
      kids = scanned_children();
      if (kids.empty()) return;
    }
    bool any_killed = false;
    for (pid_t kid : kids) any_killed = ::kill(kid, SIGKILL) == 0 || any_killed;
    // A child we may not signal (one that became another user's through a set-user-id
    // program) is left to end by itself rather than waited for here.
    if (!any_killed) return;
    // One of them ending; the children it leaves come to us and are found on the next turn.
    int status;
    while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace kelvo
