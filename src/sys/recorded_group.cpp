// The members of a recorded process group, and their end.
#include "sys/recorded_group.h"

#include <chrono>
#include <thread>

namespace kelvo {

namespace {

// A script that forks as fast as its group is killed is looked for again this many times.
constexpr int kRounds = 200;

// Every process /proc shows but this one, as it is now.
std::vector<SeenProcess> look_through_proc() {
  std::vector<SeenProcess> seen;
  for_each_other_process([&](ProcessId pid, bool ours) {
    const auto stat = read_proc_stat(pid);
    if (!stat) return;
    seen.push_back(SeenProcess{pid, stat->pgrp, stat->start_time, ours,
                               stat->state == 'Z' || stat->state == 'X'});
  });
  return seen;
}

}  // namespace

std::vector<ProcessId> recorded_group_members(const ProcessStamp& leader,
                                              const std::vector<SeenProcess>& seen) {
  std::vector<ProcessId> members;
  // 0 and 1 name no group a script of ours could lead.
  if (leader.pid < 2) return members;
  for (const SeenProcess& p : seen) {
    if (p.pid == leader.pid && p.start_time != leader.start_time) return {};
  }
  for (const SeenProcess& p : seen) {
    if (p.pgrp == leader.pid && p.ours && !p.ended && p.start_time >= leader.start_time) {
      members.push_back(p.pid);
    }
  }
  return members;
}

void end_recorded_groups(const std::vector<ProcessStamp>& leaders) {
  if (leaders.empty() || !proc_is_ours()) return;
  const ProcessId limit = pid_limit();
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<SeenProcess> seen = look_through_proc();
    bool killed = false;
    for (const ProcessStamp& leader : leaders) {
      if (leader.pid < 2 || leader.pid >= limit) continue;
      for (const ProcessId pid : recorded_group_members(leader, seen)) {
        uint64_t start = 0;
        for (const SeenProcess& p : seen) {
          if (p.pid == pid) start = p.start_time;
        }
        // Held by its start time (and the boot, which a stamp of another boot does not match):
        // a member that has ended since is not mistaken for a later holder of its id. The
        // process alone, never a group it may lead: the leader's would reach older members.
        if (const auto member = ProvenProcess::find(ProcessStamp{pid, start, leader.boot})) {
          killed = member->signal(kSignalKill) || killed;
        }
      }
    }
    if (!killed) return;
    // A moment for the killed ones to end; children forked before the kill are found next time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kelvo
