// ci cancel: stops the run the marker names while its summary says it is running, but only
// processes proven to be that run's (its runner, the step it runs, what its steps started, the
// steps' containers), then marks the run and its pull request cancelled. One that cannot tell
// whether the runner still runs (/proc cannot be read) changes nothing and fails.
// Then, as every workflow command does, it ends what other commands that are gone left.
#include <chrono>

#include "cli/output.h"
#include "core/record_files.h"
#include "core/text.h"
#include "sys/fd.h"
#include "sys/proc_identity.h"
#include "workflow/ci_files.h"
#include "workflow/ci_inspect.h"
#include "workflow/ci_left_run.h"
#include "workflow/left_behind.h"

namespace kelvo {

namespace {

// How long a runner gets to stop its step and remove its container, and then to die.
constexpr std::chrono::milliseconds kRunnerGrace{10000};

// Stops the run the marker names; CannotTell, having stopped nothing, when /proc cannot tell
// whether its runner still runs.
LeftRunStop stop_run(const CiMarker& marker, const fs::path& root, const std::string& run) {
  const ProvenProcess::Look runner = proven_runner(marker, root);
  if (runner.unknown) return LeftRunStop::CannotTell;
  if (runner.process) {
    // A stopped runner kills its step, removes the step's container, ends whatever its steps
    // started, then ends its summary, its pull request's ci and its marker as cancelled;
    // waiting for it keeps it from writing after the records are read again below.
    const ProvenProcess& proven = *runner.process;
    ignore_failure(proven.signal(kSignalTerm), "the wait tells whether it ended");
    if (proven.wait_gone(kRunnerGrace)) return LeftRunStop::Stopped;
    ignore_failure(proven.signal(kSignalKill), "the wait tells whether it ended");
    ignore_failure(proven.wait_gone(kRunnerGrace),
                   "only a runner stuck in the kernel outlives a kill; the run is marked "
                   "cancelled all the same");
  }
  // A runner that is gone (killed, say) left its step, what its steps started and their
  // containers running. One that still runs, but not this repository's run (the marker came
  // with a copy of the repository), keeps them: they are its own business.
  return stop_left_run(marker, root, run);
}

// Stops the run the marker names and ends its records as cancelled. The decision to stop it is
// taken in the ci turn, so that a run that is starting is seen with all of its records or not at
// all; the turn is given back while the runner ends, since a stopped runner ends its own records
// in it.
CliResult cancel_named_run(const fs::path& root) {
  std::optional<CiMarker> marker;
  std::string run;
  bool running = false;
  {
    const auto turn = ci_turn(root);
    if (!turn) ignore_failure(turn, "the marker is read all the same, as it was before turns");
    auto text = read_ci_marker_bytes(root);
    // A marker that is there but could not be read may name a run going on.
    if (!text && text.error().kind == ReadErrorKind::Io) return cli_io_error(kCiIoError);
    if (!text || !is_utf8(*text)) return cli_error("ci: no running run");
    marker = parse_ci_marker(*text);
    if (!marker) return cli_error("ci: no running run");
    auto checked = check_run_name(marker->run);
    if (!checked) return Err<CliError>{std::move(checked).error()};
    run = std::move(*checked);
    running = summary_says_running(root, run);
  }
  // A runner that cannot be looked at may run on: nothing is stopped, and nothing ended.
  if (running && stop_run(*marker, root, run) == LeftRunStop::CannotTell) {
    return cli_io_error(kCiIoError);
  }
  {
    const auto turn = ci_turn(root);
    if (!turn) ignore_failure(turn, "the run is ended all the same, as it was before turns");
    // Read again: the runner wrote on until it was stopped.
    if (auto ended = end_left_records(root, *marker, run, "cancelled.\n", true); !ended) {
      return ended;
    }
  }
  write_stdout(shown(run) + " cancelled\n");
  return {};
}

}  // namespace

CliResult cmd_ci_cancel(const Args&, const fs::path& root) {
  CliResult cancelled = cancel_named_run(root);
  // After the run the marker names, which this command ends as cancelled rather than as
  // interrupted.
  sweep_gone_commands(root, ci_repo_dir(root), Worktrees::Remove);
  return cancelled;
}

}  // namespace kelvo
