// What a ci run whose runner is gone left running: its step, whatever its steps started, and its
// containers, stopped by `ci cancel` and by the sweep of every later workflow command; and how
// the records of a run end, whoever ends them: its summary, its pull request's ci and the marker.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "workflow/ci_files.h"

namespace kelvo {

namespace fs = std::filesystem;

// Whether the run's summary loads and says that it is running: a run that has ended, or one
// whose summary cannot be read, has nothing left to stop.
bool summary_says_running(const fs::path& root, const std::string& run);

// What stop_left_run did.
enum class LeftRunStop {
  Stopped,      // what the run left is stopped
  RunnerLives,  // its runner still runs: nothing is stopped
  CannotTell,   // /proc could not tell whether its runner still runs: nothing is stopped
};

// Stops what the run `run` that the marker names left once its runner is gone: the step the
// marker names, when the process is proven to be the run's step; when the runner is proven
// gone, every process that carries the run's mark and every member of the groups its steps led;
// and every container the marker names. RunnerLives, stopping nothing, while the runner still
// runs: it runs in another copy of the repository, whose marker this one copied, and what it
// runs is its own business.
LeftRunStop stop_left_run(const CiMarker& marker, const fs::path& root, const std::string& run);

// Whether the marker as it lies now names another run, or another runner, than `named`. Asked
// with the ci turn held (ci_turn) before a run's pull request is changed: a marker that names
// another run means that the run's records were ended already and the pull request may be the
// new run's. Without a marker (a run whose marker could not be written, or one removed by the
// end of its records) the pull request is the run's to end.
bool marker_names_another_run(const fs::path& root, const CiMarker& named);

// Sets the ci of the stored pull request <id> to `word` while it still reads "running", under
// its lock; one that reads anything else has ended already and is left as it is, and one that is
// missing, or that the store cannot read as a pull request, has nothing to end. The store's io
// error when it is there but cannot be read or written: the marker that names the pull request
// then stays, so that the next sweep ends it.
CliResult end_pr_ci(const fs::path& root, const std::string& id, const std::string& word);

// Ends the records of the run `run` that the marker names, its runner gone or stopped, with the
// ci turn held: a summary that still says running becomes "cancelled" with `body`, its steps as
// recorded; unless the marker names another run, its pull request's ci, while it reads
// "running", takes the summary's verdict ("cancelled" when no summary loads); then the marker
// goes. A summary or a pull request that cannot be rewritten is the error, and leaves what is
// left of them and the marker for the next sweep. With `warn`, a summary's older-schema warning
// is printed.
CliResult end_left_records(const fs::path& root, const CiMarker& marker, const std::string& run,
                           std::string_view body, bool warn);

// When the marker names a run whose runner is proven gone: what it left running is stopped and
// its records are ended, the summary's body "interrupted.\n". A marker that proves nothing (no
// runner stamp, or one of a process that runs on elsewhere) keeps its run as it is. Never fails.
// The first form takes the ci turn, the second runs in one the caller holds.
void end_dead_run(const fs::path& root);
void end_dead_run_in_turn(const fs::path& root);

}  // namespace kelvo
