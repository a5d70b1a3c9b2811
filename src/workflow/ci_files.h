// The files a CI run keeps under ci/runs: run and step names, the summary text and the
// replace-by-rename writer that every summary and log goes through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "core/records.h"
#include "sys/dir_lock.h"
#include "sys/fd_read.h"
#include "sys/proc_identity.h"
#include "sys/replace_file.h"
#include "sys/result.h"

namespace kelvo {

namespace fs = std::filesystem;

inline constexpr std::string_view kCiIoError = "ci: io error";

// A step name as the summary writes it: plain when it is made of letters, digits, "-", ".",
// "/" and "_" and reads back as text, else double-quoted with escapes.
std::string quote_step_name(std::string_view name);

// The whole text of summary.md.
std::string ci_summary_text(const std::string& run, const std::string& verdict,
                            const std::string& created, const std::vector<CiRunStep>& steps,
                            std::string_view body);

// A summary as `write_ci_summary` writes it, read without the YAML parser: the record and the
// body when the text is printable ASCII, validates, and is exactly the text the writer makes
// of them (so that the full reader would give the same); nothing otherwise, and the caller
// then takes the full reader.
struct QuickCiRun {
  CiRun run;
  std::string_view body;
};
std::optional<QuickCiRun> quick_ci_run(std::string_view text);

// The temporary name a CI file is written under before it is renamed over `target`: the
// extension replaced by "tmp" (".tmp" appended to a name without one).
fs::path ci_temp_path(const fs::path& target);

// Writes the content under the temporary name, flushes it and renames it over `target`,
// creating missing parents first. A link or another file already at the temporary name is
// replaced, never written through; the temporary file is gone again after a failure.
CliResult write_ci_file(const fs::path& target, const FileContent& content);

CliResult write_ci_summary(const fs::path& root, const std::string& run, const std::string& verdict,
                           const std::string& created, const std::vector<CiRunStep>& steps,
                           std::string_view body);

// The repository directory: the parent of the data root, "." when it has none.
std::string ci_repo_dir(const fs::path& root);

// The name of a new run created at `timestamp`: the timestamp with ":" made "-", then "-1",
// "-2", ... appended while a run directory of that name exists. Runs take turns and their
// timestamps are nanoseconds apart, so a run of taken names is no accident: after
// kFreshNameTries names (try_fresh_names) there is none.
std::optional<std::string> choose_run_name(const fs::path& root, std::string_view timestamp);

// A run or step name as typed, clipped; Usage "bad id" when it could leave its directory.
Result<std::string, CliError> check_run_name(std::string_view word);

// The running-run marker ci/runs/.current: the run's name and the runner's process id, then
// the words that prove who is running: "runner=" and "step=" with the process stamps of the
// runner and of the step it runs (the leader of the step's process group), "mark=" with the
// mark every step carries in its environment (marked_processes.h), "pr=" with the pull request
// whose ci the run sets, one "group=" with the stamp of each step's group leader so far
// (recorded_group.h), and in docker mode one "container=" for each step's container so far, the
// running step's last.
struct CiMarker {
  std::string run;
  std::string pid_word;  // the second word as it stands
  std::optional<ProcessStamp> runner;
  std::optional<ProcessStamp> step;
  std::string mark;
  std::optional<std::string> pr;
  std::vector<ProcessStamp> groups;
  std::vector<std::string> containers;
};

// The marker's text: "<run> <pid>", then the words above that are known.
std::string ci_marker_text(const CiMarker& marker);

// The marker's words, split at Unicode white space. None without a first word; a runner or
// step stamp that does not read as one, or a runner stamp of another process id than the
// second word, is left out.
std::optional<CiMarker> parse_ci_marker(std::string_view text);

// The marker's bytes as they lie now; none when they cannot be read or are more than any
// marker a run writes (1 MiB): such a one is not ours.
std::optional<std::string> read_ci_marker_text(const fs::path& root);
// The same, with why not: NotFound when there is no marker, TooLarge above the cap,
// NotRegular for anything but a file, Io when one is there but cannot be read.
Result<std::string, ReadError> read_ci_marker_bytes(const fs::path& root);

// Removes the marker while it still names the run and process id of `named`, with the lock of
// the ci directory held (ci_turn): one that another run wrote since stays.
void remove_ci_marker_in_turn(const fs::path& root, const CiMarker& named);

// The lock of the ci directory, which orders every decision about which run is going on and how
// a run and its pull request's ci end: a run's start, its end, a cancel and the sweep of a run
// whose runner is gone. Refused (the directory cannot be opened or locked), the caller goes on
// without it where ending a run matters more than the order.
Result<DirLock, LockError> ci_turn(const fs::path& root);

// Whether a command line (arguments ended by NULs) is one of a ci run of this tool: it holds
// "kelvo" and the words "ci" and "run" (or "rerun") one after the other.
bool is_ci_runner_cmdline(std::string_view cmdline);

// The runner the marker names, when it is proven to be still running: its stamp matches, its
// command line is a ci run's, and it works in this data root's repository directory (a copy
// of the repository holds a copy of the marker, naming the original's runner). Unknown when
// /proc could not be read where it would have told: the run may go on.
ProvenProcess::Look proven_runner(const CiMarker& marker, const fs::path& root);

// A decimal process id from 1 to 4294967295, optionally after one "+".
std::optional<uint64_t> marker_pid(std::string_view word);

// The container names the runs give their containers: "kelvo-ci-" and a fresh id.
std::string new_container_name();
bool is_container_name(std::string_view name);

fs::path ci_runs_dir(const fs::path& root);
fs::path ci_run_dir(const fs::path& root, std::string_view run);
fs::path ci_summary_path(const fs::path& root, std::string_view run);
fs::path ci_marker_path(const fs::path& root);

}  // namespace kelvo
