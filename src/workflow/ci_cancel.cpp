// ci cancel: stops the run the marker names while its summary says it is running, but only
// processes proven to be that run's (its runner, the step it runs, what its steps started, the
// steps' containers), then marks the run cancelled. It also stops what full gates of the
// repository that were killed left running.
#include <chrono>

#include "cli/output.h"
#include "core/record_files.h"
#include "core/text.h"
#include "sys/fd.h"
#include "sys/proc_identity.h"
#include "workflow/ci_files.h"
#include "workflow/ci_inspect.h"
#include "workflow/ci_left_run.h"
#include "workflow/scratch.h"

namespace kelvo {

namespace {

// How long a runner gets to stop its step and remove its container, and then to die.
constexpr std::chrono::milliseconds kRunnerGrace{10000};

void stop_run(const CiMarker& marker, const fs::path& root, const std::string& run) {
  if (auto runner = proven_runner(marker, root)) {
    // A stopped runner kills its step, removes the step's container, ends whatever its steps
    // started and writes nothing more; waiting for it keeps it from writing after the summary
    // below.
    ignore_failure(runner->signal(kSignalTerm), "the wait tells whether it ended");
    if (runner->wait_gone(kRunnerGrace)) return;
    ignore_failure(runner->signal(kSignalKill), "the wait tells whether it ended");
    ignore_failure(runner->wait_gone(kRunnerGrace),
                   "only a runner stuck in the kernel outlives a kill; the run is marked "
                   "cancelled all the same");
  }
  // A runner that is gone (killed, say) left its step, what its steps started and their
  // containers running. One that still runs, but not this repository's run (the marker came
  // with a copy of the repository), keeps them: they are its own business.
  ignore_failure(stop_left_run(marker, root, run),
                 "a runner of another copy of the repository runs on with what it started");
}

}  // namespace

CliResult cmd_ci_cancel(const Args&, const fs::path& root) {
  remove_dead_gate_scratch(ci_repo_dir(root));
  auto text = read_ci_marker_text(root);
  if (!text || !is_utf8(*text)) return cli_error("ci: no running run");
  const auto marker = parse_ci_marker(*text);
  if (!marker) return cli_error("ci: no running run");
  auto run = check_run_name(marker->run);
  if (!run) return Err<CliError>{std::move(run).error()};
  if (summary_says_running(root, *run)) stop_run(*marker, root, *run);
  // Read again: the runner wrote on until it was stopped.
  auto loaded = read_ci_run_file(root, fs::path("ci") / "runs" / *run / "summary.md");
  if (loaded) {
    if (loaded->schema_warning) print_warning(*loaded->schema_warning);
    if (loaded->record.verdict == "running") {
      auto w = write_ci_summary(root, *run, "cancelled", loaded->record.created,
                                loaded->record.steps, "cancelled.\n");
      if (!w) return w;
    }
  }
  remove_ci_marker(root, *marker);
  write_stdout(shown(*run) + " cancelled\n");
  return {};
}

}  // namespace kelvo
