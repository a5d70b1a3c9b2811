// The gate's record of its running step, and the stop of what a gate that is gone left.
#include "workflow/gate_step_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sys/dir_list.h"
#include "sys/fd_write.h"
#include "sys/result.h"
#include "workflow/ci_files.h"
#include "workflow/ci_step.h"
#include "workflow/merge_scratch.h"

namespace kelvo {

namespace {

// Far above any record a gate writes; a larger one is not a gate's.
constexpr size_t kRecordCap = 4096;
// Fresh names tried before the steps run unrecorded: each name taken already is one that
// something planted.
constexpr int kNameTries = 64;

constexpr std::string_view kWorktreeKey = "worktree=";
constexpr std::string_view kContainerKey = "container=";
constexpr std::string_view kStepKey = "step=";

// What a record left by a gate says, with the record held open and locked.
struct LeftRecord {
  UniqueFd fd;
  std::string worktree;
  std::string container;
  std::optional<ProcessStamp> step;
};

enum class Claim { Taken, Held, None };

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

// The record at `path`, opened without following a link and locked without waiting: Held
// while its gate holds it, None when it is not a regular file of ours (or cannot be read).
Claim claim(const fs::path& path, LeftRecord& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    return Claim::None;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Claim::Held : Claim::None;
  }
  std::string text(kRecordCap + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Claim::None;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kRecordCap) return Claim::None;
  text.resize(got);
  parse_record(text, out);
  out.fd = std::move(fd);
  return Claim::Taken;
}

// Removes the claimed record, while its name still holds the file that was claimed.
void remove_claimed(const fs::path& path, const LeftRecord& record) {
  struct stat held, named;
  if (::fstat(record.fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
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
    if (step) {
      step->signal_group(SIGKILL);
      step->signal(SIGKILL);
    }
  }
  // The container runs in the engine, whether or not its client is still there.
  remove_container(record.container);
}

}  // namespace

GateStepRecord::GateStepRecord(const fs::path& worktree) : worktree_(worktree.filename().string()) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const fs::path path = merge_temp_path("step");
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return;
    }
    // Held until this process ends, however it ends: a sweep that finds the lock taken knows
    // the gate runs on. The descriptor is closed in every child on exec, so no step holds it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      ::unlink(path.c_str());
      return;
    }
    path_ = path;
    fd_ = std::move(fd);
    write();
    return;
  }
}

GateStepRecord::~GateStepRecord() {
  if (fd_) ::unlink(path_.c_str());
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
  if (!fd_) return;
  std::string text = std::string(kWorktreeKey) + worktree_ + "\n";
  if (!container_.empty()) text += std::string(kContainerKey) + container_ + "\n";
  if (step_) text += std::string(kStepKey) + step_->text() + "\n";
  // Each text either extends the one before or is the start of it, so a kill between the two
  // calls leaves a record that says one or the other. One that cannot be written leaves the
  // step unrecorded; the gate runs it all the same.
  ignore_failure(::lseek(fd_.get(), 0, SEEK_SET), "a failed seek fails the write after it");
  if (write_all(fd_.get(), text) != 0) return;
  ignore_failure(::ftruncate(fd_.get(), static_cast<off_t>(text.size())),
                 "the longer text before holds this one as its start");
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
  struct stat st;
  if (plain_name(record.worktree) &&
      !(::lstat((path.parent_path() / record.worktree).c_str(), &st) != 0 && errno == ENOENT)) {
    return;
  }
  remove_claimed(path, record);
}

}  // namespace kelvo
