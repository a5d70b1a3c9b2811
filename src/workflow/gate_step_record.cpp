// The gate's record of its running step, and the stop of what a gate that is gone left.
#include "workflow/gate_step_record.h"

#include <vector>

#include "sys/dir_list.h"
#include "sys/file_type.h"
#include "sys/result.h"
#include "workflow/ci_files.h"
#include "workflow/ci_step.h"
#include "workflow/scratch.h"

namespace kelvo {

namespace {

// Far above any record a gate writes; a larger one is not a gate's.
constexpr size_t kRecordCap = 4096;

constexpr std::string_view kWorktreeKey = "worktree=";
constexpr std::string_view kContainerKey = "container=";
constexpr std::string_view kStepKey = "step=";

// What a record left by a gate says, with the record held open and locked.
struct LeftRecord {
  HeldFile file;
  std::string worktree;
  std::string container;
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
    } else if (line.substr(0, kContainerKey.size()) == kContainerKey) {
      const std::string_view name = line.substr(kContainerKey.size());
      if (is_container_name(name)) out.container = std::string(name);
    } else if (line.substr(0, kStepKey.size()) == kStepKey) {
      out.step = ProcessStamp::parse(line.substr(kStepKey.size()));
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

// The step the record names, when the process is proven to be it: a stamp alone is what
// anybody can read from /proc and write into a file.
void stop_step(const LeftRecord& record, const fs::path& worktree) {
  if (record.step) {
    auto step = ProvenProcess::find(*record.step, [&](pid_t pid, std::string_view cmdline) {
      // Locally the step starts in the worktree, which is this gate's alone; a container's
      // client works where the gate did, and names the container and the worktree it mounts.
      return record.container.empty() ? works_within(pid, worktree.string())
                                      : is_step_client_cmdline(cmdline, record.container, worktree);
    });
    if (step) step->kill_outright();
  }
  // The container runs in the engine, whether or not its client is still there.
  remove_container(record.container);
}

}  // namespace

GateStepRecord::GateStepRecord(const fs::path& worktree)
    : file_(HeldFile::make(TempKind::MergeGate,
                           [](uint64_t n) { return merge_scratch_path("step", n); })),
      worktree_(worktree.filename().string()) {
  write();
}

GateStepRecord::~GateStepRecord() {
  if (file_) {
    ignore_failure(remove_file(file_->path()),
                   "a record nobody holds is one the next sweep removes once its worktree is gone");
  }
}

void GateStepRecord::starting(const std::string& container) {
  container_ = container;
  step_.reset();
  if (!container_.empty()) write();
}

void GateStepRecord::started(pid_t pid) {
  step_ = ProcessStamp::of(pid);
  write();
}

void GateStepRecord::ended() {
  container_.clear();
  step_.reset();
  write();
}

void GateStepRecord::write() {
  if (!file_) return;
  std::string text = std::string(kWorktreeKey) + worktree_ + "\n";
  if (!container_.empty()) text += std::string(kContainerKey) + container_ + "\n";
  if (step_) text += std::string(kStepKey) + step_->text() + "\n";
  // Each text either extends the one before or is the start of it, so a kill in the middle,
  // or a cut that fails, leaves a record that says one or the other. One that cannot be
  // written leaves the step unrecorded; the gate runs it all the same.
  ignore_failure(file_->rewrite(text), "the step runs unrecorded, as when no record can be made");
}

bool stop_left_gate_steps(const fs::path& scratch_dir, pid_t gate, const fs::path& worktree) {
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

void remove_orphan_gate_step_record(const fs::path& path) {
  LeftRecord record;
  if (claim(path, record) != Claim::Taken) return;
  if (plain_name(record.worktree) &&
      !nothing_at(kWorkingDirFd, (path.parent_path() / record.worktree).c_str())) {
    return;
  }
  remove_claimed(path, record);
}

}  // namespace kelvo
