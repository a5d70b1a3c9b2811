// The record a full gate keeps of its steps. A gate killed outright cannot stop its step, nor
// what its steps started; the next workflow command, of whatever family, stops what the record of
// a gate that is gone names. The record lies among the gate's scratch in the temporary directory
// (kelvo-merge-step-<pid>-<n>, scratch_names.h), names the gate's worktree there, the mark every
// step carries in its environment (marked_processes.h), the leader of each step's process group
// (recorded_group.h), each step's container in docker mode and the running step's process stamp,
// and is held locked while its gate lives. A release build keeps a record of the same kind,
// kelvo-build-<pid>-<n>, of its scripts' mark and groups, and a release install one of its
// installer's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/held_file.h"
#include "sys/proc_identity.h"

namespace kelvo {

namespace fs = std::filesystem;

class GateStepRecord {
 public:
  // A record, created new at a fresh name (never through a link or over another file), for
  // the gate working in the scratch worktree `worktree`, with a new mark.
  explicit GateStepRecord(const fs::path& worktree);
  // Removes the record.
  ~GateStepRecord();
  GateStepRecord(const GateStepRecord&) = delete;
  GateStepRecord& operator=(const GateStepRecord&) = delete;

  // Whether the record was made and holds the mark. Without it no step may start: a gate
  // killed outright would leave it out of every sweep.
  bool recorded() const { return recorded_; }
  // The mark the steps are to carry, recorded before any of them starts.
  const std::string& mark() const { return mark_; }
  // A step is about to start in the container named (empty: on the host): the container is
  // recorded, beside those of the steps before, before it can exist. False when the record
  // cannot be written: the step may not start.
  [[nodiscard]] bool starting(const std::string& container);
  // The step runs as process `pid`, the leader of its group, which is recorded beside those of
  // the steps before. False when the record cannot be written: the step may not run on.
  [[nodiscard]] bool started(ProcessId pid);
  // The step has ended.
  void ended();

 private:
  bool save();

  std::optional<HeldFile> file_;
  bool recorded_ = false;
  std::string worktree_;  // the worktree's file name
  std::string mark_;
  // The "container=" and "group=" lines in the order the steps gave them, so that each text the
  // record is rewritten with extends the one before.
  std::vector<std::string> lines_;
  std::optional<ProcessStamp> step_;
};

// The record a release build keeps of the mark its scripts carry, or a release install of the
// mark its installer carries, made new at a fresh name in the temporary directory and held
// locked while the build or install lives; removed with its owner.
class BuildRecord {
 public:
  BuildRecord();
  ~BuildRecord();
  BuildRecord(const BuildRecord&) = delete;
  BuildRecord& operator=(const BuildRecord&) = delete;

  // Whether the record was made and holds the mark. Without it no script or installer may
  // start: a build or install killed outright would leave it out of every sweep.
  bool recorded() const { return recorded_; }
  const std::string& mark() const { return mark_; }
  // A script or the installer runs as process `pid`: the group it leads, if it leads one, is
  // recorded beside those before. False when the record cannot be written: it may not run on.
  [[nodiscard]] bool started(ProcessId pid);

 private:
  std::optional<HeldFile> file_;
  bool recorded_ = false;
  std::string mark_;
  std::string text_;  // what the record holds
};

// Stops what the records of the gate `gate`, a process that is gone, in the temporary
// directory `scratch_dir` name for its worktree `worktree`, and removes them (stop_left_gate).
// False, touching nothing, when a record of the gate is still held: the gate runs on though its
// id looked gone (as it does from another pid namespace), and its worktree must stay.
bool stop_left_gate_steps(const fs::path& scratch_dir, ProcessId gate, const fs::path& worktree);

// Stops what the record at `path`, of a gate that is gone, names, and removes it; nothing while
// something holds it: the step's process group when the process is proven to be that step beyond
// its stamp (it works in the gate's worktree beside the record or below it; in docker mode it is
// the container's client, with the worktree mounted), every process that carries the gate's
// mark, every member of the groups its steps led, and the containers. The worktree is left to
// the sweep that removes it.
void stop_left_gate(const fs::path& path);

// Stops every process that carries the mark the build record at `path` names, of a build or
// install that is gone, and every member of the groups its scripts or installer led, and removes
// the record; nothing while something holds it.
void stop_left_build(const fs::path& path);

}  // namespace kelvo
