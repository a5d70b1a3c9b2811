// Telling one process from another that took over its id: a process is named by its id, its
// start time and the boot it runs in, read from /proc, and is only signalled once all three
// are seen again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.h"
#include "sys/process_id.h"

namespace kelvo {

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = '?';  // R, S, D, Z, ...
  ProcessId ppid = 0;
  ProcessId pgrp = 0;
  uint64_t start_time = 0;  // clock ticks after boot
};

// Far above any stat line or command line read here.
inline constexpr size_t kProcCap = size_t{1} << 16;

// What a look at a process through /proc tells: yes, no, or Unknown when what would tell could
// not be read (no descriptor or no memory left, a failing read) while the process may well be
// there. Only a process that is gone, or that is not ours to read, makes a missing answer a no.
enum class ProcAnswer { Yes, No, Unknown };

// A file under /proc read whole (at most `cap` bytes); none when it cannot be read or is larger.
std::optional<std::string> read_proc(const std::string& path, size_t cap = kProcCap);

// None when the process is gone or /proc cannot show it.
std::optional<ProcStat> read_proc_stat(ProcessId pid);

// Whether the process works in the directory `dir` (the same directory: device and inode).
ProcAnswer works_in(ProcessId pid, const std::string& dir);

// Whether the process works in the directory `dir` or in a directory below it (the same
// directories: device and inode).
bool works_within(ProcessId pid, const std::string& dir);

// Whether the process's descriptor `fd` is a regular file that has no name left and that lay
// in the directory `dir` (a file made without a name there, or removed once open).
bool holds_unnamed_file_in(ProcessId pid, int fd, const std::string& dir);

// Whether /proc numbers processes the way this process sees them (it does not inside a pid
// namespace that kept its parent's /proc).
bool proc_is_ours();

// The largest process id the kernel hands out, plus one.
ProcessId pid_limit();

// Whether no process holds the id any more. One that runs, or that we may not signal (another
// user's), is not gone, and neither is one whose answer cannot be read: only a process surely
// gone gives up what it left behind.
bool process_gone(ProcessId pid);

// This process's id.
ProcessId own_pid();

// The process id a name holds where a process of ours wrote its own (own_pid, in decimal):
// digits alone, without a leading zero, from 1 up to the largest pid_t; none for anything else.
std::optional<ProcessId> pid_in_name(std::string_view digits);

// Calls `seen(pid, ours)` for every process /proc shows but this one, `ours` whether it runs as
// our own user; nothing where /proc cannot be read.
void for_each_other_process(const std::function<void(ProcessId pid, bool ours)>& seen);

// One process as recorded: enough to tell it from any later holder of its id.
struct ProcessStamp {
  ProcessId pid = 0;
  uint64_t start_time = 0;
  std::string boot;  // the kernel's boot id; empty when it cannot be read

  // "<pid>:<start>:<boot>", the form kept in files.
  std::string text() const;
  // The form above back; none for anything else.
  static std::optional<ProcessStamp> parse(std::string_view text);
  // The process `pid` as it is now; none when it is gone or cannot be seen.
  static std::optional<ProcessStamp> of(ProcessId pid);
  // The same of a child of ours that we have not reaped yet, also once it has ended: its id
  // and its start time stay its own until it is reaped.
  static std::optional<ProcessStamp> of_child(ProcessId pid);
};

// Whether the stamp's process has surely ended: /proc numbers processes as this process sees
// them, and no live process holds the id with the stamp's start time (a stamp of another boot
// names a process that ended with it). A stamp that names no id the kernel hands out is not
// proven gone, and neither is a process whose state cannot be told.
bool stamp_gone(const ProcessStamp& stamp);

// A command line as /proc gives it, each argument ended by a NUL, split into its arguments.
std::vector<std::string_view> cmdline_words(std::string_view cmdline);

// Signals sent through ProvenProcess, by the system's numbers, written out so that this header
// hands on no <signal.h>; proc_identity.cpp checks them against it.
inline constexpr int kSignalKill = 9;
inline constexpr int kSignalTerm = 15;

// A live process proven to be the one a stamp was taken of. Where the kernel offers process
// descriptors, it is held through one, so that a signal can never reach a later holder of the
// id.
class ProvenProcess {
 public:
  // The stamp's process when its id is one the kernel hands out (2 up to the limit; never
  // this process), it is alive and not a zombie, and its start time and boot match. When
  // `also` is given, it must also accept the process, given its id and its command line (its
  // arguments, each ended by a NUL).
  using Test = std::function<bool(ProcessId pid, std::string_view cmdline)>;
  static std::optional<ProvenProcess> find(const ProcessStamp& stamp, const Test& also = {});

  // What a look for the stamp's process found (below).
  struct Look;
  using Judge = std::function<ProcAnswer(ProcessId pid, std::string_view cmdline)>;
  static Look look(const ProcessStamp& stamp, const Judge& also = {});

  ProcessId pid() const { return pid_; }
  // Sends `sig` to the process alone.
  bool signal(int sig) const;
  // Sends `sig` to the process group it leads; false, sending nothing, when it leads none.
  bool signal_group(int sig) const;
  // Sends SIGKILL to the group it leads, if any, then to the process itself: for what must end
  // whatever it does about signals.
  void kill_outright() const;
  // Waits until the process has ended, for at most `limit`; true when it has.
  bool wait_gone(std::chrono::milliseconds limit) const;

 private:
  ProvenProcess(ProcessId pid, uint64_t start, UniqueFd pidfd)
      : pid_(pid), start_(start), pidfd_(std::move(pidfd)) {}
  // What /proc says of the process while it is still the same one (alive, with the recorded
  // start time); none once it is not, or when it cannot be read.
  std::optional<ProcStat> live_stat() const;
  bool still_there() const { return live_stat().has_value(); }
  // Whether it is still the same one, Unknown when its stat cannot be read.
  ProcAnswer still_there_told() const;

  ProcessId pid_ = 0;
  uint64_t start_ = 0;
  UniqueFd pidfd_;
};

// The process, proven as find proves it, or none; none with `unknown` set when /proc could not be
// read where it would have told (find takes that for no process), or the judge could not tell.
struct ProvenProcess::Look {
  std::optional<ProvenProcess> process;
  bool unknown = false;
};

}  // namespace kelvo
