// Ending what is left of a process group that a command recorded when it started one of its
// scripts (each script leads a group of its own): once the command is gone, a child that cleared
// its mark from the environment but stayed in its script's group is still found by the group.
// Only processes proven to be of that group, and ours, are signalled.
#pragma once

#include <cstdint>
#include <vector>

#include "sys/proc_identity.h"
#include "sys/process_id.h"

namespace kelvo {

// One process as a look through /proc saw it.
struct SeenProcess {
  ProcessId pid = 0;
  ProcessId pgrp = 0;
  uint64_t start_time = 0;  // clock ticks after boot
  bool ours = false;        // of our own user
  bool ended = false;       // a zombie: nothing is left of it to end
};

// The members, among `seen` (one look through /proc), of the group that `leader` led when it was
// recorded: processes of our own user in the group of the leader's id that started no earlier
// than the leader did (the leader itself while it lives). None at all when a process that is not
// the recorded leader (another start time) holds the leader's id: the id was free and has been
// handed out again, so the group is gone and one of that id now is somebody else's.
std::vector<ProcessId> recorded_group_members(const ProcessStamp& leader,
                                              const std::vector<SeenProcess>& seen);

// Kills with SIGKILL every member of each group that one of `leaders` led when it was recorded,
// each proven one (recorded_group_members, and its start time seen again when it is signalled),
// and looks again until none is left, or it has looked many times; one look through /proc serves
// every group. Nothing for a stamp of another boot, or where /proc does not number processes as
// this process sees them.
void end_recorded_groups(const std::vector<ProcessStamp>& leaders);

}  // namespace kelvo
