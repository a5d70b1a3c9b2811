// The records of a gate's steps and of a release build's scripts, and the stop of what a gate
// or build that is gone left.
#include "workflow/gate_step_record.h"

#include <vector>

#include "core/id_gen.h"
#include "sys/dir_list.h"
#include "sys/file_type.h"
#include "sys/marked_processes.h"
#include "sys/recorded_group.h"
#include "sys/result.h"
#include "workflow/ci_files.h"
#include "workflow/ci_step.h"
#include "workflow/scratch_names.h"

namespace kelvo {

namespace {

// Far above any record a gate writes, one container's line for each of its steps; a larger
// one is not a gate's.
constexpr size_t kRecordCap = 1 << 20;

constexpr std::string_view kWorktreeKey = "worktree=";
constexpr std::string_view kMarkKey = "mark=";
constexpr std::string_view kContainerKey = "container=";
constexpr std::string_view kStepKey = "step=";
constexpr std::string_view kGroupKey = "group=";

// What a record left by a gate says, with the record held open and locked.
struct LeftRecord {
  HeldFile file;
  std::string worktree;
  std::string mark;
  std::vector<std::string> containers;  // the running step's last
  std::vector<ProcessStamp> groups;
  std::optional<ProcessStamp> step;
};

using Claim = HeldFile::Claim;

void parse_record(std::string_view text, LeftRecord& out) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.substr(0, kWorktreeKey.size()) == kWorktreeKey) {
      out.worktree = std::string(line.substr(kWorktreeKey.size()));
    } else if (line.substr(0, kMarkKey.size()) == kMarkKey) {
      const std::string_view mark = line.substr(kMarkKey.size());
      if (is_mark(mark)) out.mark = std::string(mark);
    } else if (line.substr(0, kContainerKey.size()) == kContainerKey) {
      const std::string_view name = line.substr(kContainerKey.size());
      if (is_container_name(name)) out.containers.emplace_back(name);
    } else if (line.substr(0, kStepKey.size()) == kStepKey) {
      out.step = ProcessStamp::parse(line.substr(kStepKey.size()));
    } else if (line.substr(0, kGroupKey.size()) == kGroupKey) {
      if (auto stamp = ProcessStamp::parse(line.substr(kGroupKey.size()))) {
        out.groups.push_back(std::move(*stamp));
      }
    }
  }
}

// The record at `path`, held locked: Held while its gate holds it, None when it is not a
// regular file of ours, or is too large for a gate's record, or cannot be read.
Claim claim(const fs::path& path, LeftRecord& out) {
  HeldFile file;
  const Claim claimed = HeldFile::claim(path, file);
  if (claimed != Claim::Taken) return claimed;
  const std::optional<std::string> text = file.read(kRecordCap);
  if (!text) return Claim::None;
  parse_record(*text, out);
  out.file = std::move(file);
  return Claim::Taken;
}

// Removes the claimed record, while its name still holds the file that was claimed.
void remove_claimed(const fs::path& path, const LeftRecord& record) {
  ignore_failure(record.file.remove_if_same(path),
                 "a record put in its place is another's, and one that cannot be removed holds "
                 "no lock: the next sweep claims it again");
}

// A worktree name as the gate writes it: one entry of the directory the record lies in.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// What the record of a gate or build that is gone names: every process that carries its mark,
// every member of the groups its scripts led, and its containers, which run in the engine
// whether or not their clients are still there. The record is held, unlike a live owner's, and
// its owner's id is gone.
void stop_marked(const LeftRecord& record) {
  kill_marked(record.mark);
  end_recorded_groups(record.groups);
  for (const std::string& container : record.containers) remove_container(container);
}

// The step the record names, when the process is proven to be it (a stamp alone is what
// anybody can read from /proc and write into a file), then what the record's mark and
// containers name.
void stop_step(const LeftRecord& record, const fs::path& worktree) {
  if (record.step && !worktree.empty()) {
    auto step = ProvenProcess::find(*record.step, [&](ProcessId pid, std::string_view cmdline) {
      // Locally the step starts in the worktree, which is this gate's alone; a container's
      // client works where the gate did, and names the container and the worktree it mounts.
      return record.containers.empty()
                 ? works_within(pid, worktree.string())
                 : is_step_client_cmdline(cmdline, record.containers.back(), worktree);
    });
    if (step) step->kill_outright();
  }
  stop_marked(record);
}

}  // namespace

GateStepRecord::GateStepRecord(const fs::path& worktree)
    : file_(HeldFile::make(TempKind::MergeGate,
                           [](uint64_t n) { return merge_scratch_path("step", n); })),
      worktree_(worktree.filename().string()),
      mark_(new_id()) {
  recorded_ = save();
}

GateStepRecord::~GateStepRecord() {
  if (file_) {
    ignore_failure(remove_file(file_->path()),
                   "a record nobody holds is one the next sweep removes once its worktree is gone");
  }
}

bool GateStepRecord::starting(const std::string& container) {
  step_.reset();
  if (container.empty()) return true;
  lines_.push_back(std::string(kContainerKey) + container);
  return save();
}

bool GateStepRecord::started(ProcessId pid) {
  // Taken also of a step that has ended already: until it is reaped, its group's id is its own.
  step_ = ProcessStamp::of_child(pid);
  if (!step_) return true;
  lines_.push_back(std::string(kGroupKey) + step_->text());
  return save();
}

void GateStepRecord::ended() {
  step_.reset();
  ignore_failure(save(),
                 "the record still names the step, which has ended: a sweep proves no process "
                 "by it, and the next step's record says it all again");
}

bool GateStepRecord::save() {
  if (!file_) return false;
  std::string text = std::string(kWorktreeKey) + worktree_ + "\n";
  text += std::string(kMarkKey) + mark_ + "\n";
  for (const std::string& line : lines_) text += line + "\n";
  if (step_) text += std::string(kStepKey) + step_->text() + "\n";
  // Each text either extends the one before or is the start of it, so a kill in the middle,
  // or a cut that fails, leaves a record that says one or the other.
  return file_->rewrite(text);
}

bool stop_left_gate_steps(const fs::path& scratch_dir, ProcessId gate, const fs::path& worktree) {
  auto entries = list_dir(scratch_dir);
  if (!entries) return true;
  const std::string prefix = std::string(kGateStepRecordPrefix) + std::to_string(gate) + "-";
  std::vector<std::pair<fs::path, LeftRecord>> records;
  for (const DirEntry& entry : *entries) {
    if (entry.name.compare(0, prefix.size(), prefix) != 0) continue;
    const fs::path path = scratch_dir / entry.name;
    LeftRecord record;
    switch (claim(path, record)) {
      case Claim::Held:
        return false;
      case Claim::Taken:
        if (record.worktree == worktree.filename().string()) {
          records.emplace_back(path, std::move(record));
        }
        break;
      case Claim::None:
        break;
    }
  }
  for (const auto& [path, record] : records) {
    stop_step(record, worktree);
    remove_claimed(path, record);
  }
  return true;
}

void stop_left_gate(const fs::path& path) {
  LeftRecord record;
  if (claim(path, record) != Claim::Taken) return;
  // A worktree name that is no plain entry beside the record proves no step.
  stop_step(record,
            plain_name(record.worktree) ? path.parent_path() / record.worktree : fs::path());
  remove_claimed(path, record);
}

BuildRecord::BuildRecord()
    : file_(HeldFile::make(TempKind::ReleaseBuild, build_record_path)),
      mark_(new_id()),
      text_(std::string(kMarkKey) + mark_ + "\n") {
  recorded_ = file_ && file_->rewrite(text_);
}

bool BuildRecord::started(ProcessId pid) {
  if (!file_) return false;
  const auto stamp = ProcessStamp::of_child(pid);
  const auto stat = read_proc_stat(pid);
  // A child that leads no group of its own has none to record.
  if (!stamp || !stat || stat->pgrp != pid) return true;
  text_ += std::string(kGroupKey) + stamp->text() + "\n";
  // Each text extends the one before, so a kill in the middle leaves one or the other.
  return file_->rewrite(text_);
}

BuildRecord::~BuildRecord() {
  if (file_) {
    ignore_failure(remove_file(file_->path()),
                   "a record nobody holds is one the next sweep removes");
  }
}

void stop_left_build(const fs::path& path) {
  LeftRecord record;
  if (claim(path, record) != Claim::Taken) return;
  stop_marked(record);
  remove_claimed(path, record);
}

}  // namespace kelvo
