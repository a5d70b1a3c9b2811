// What a ci run whose runner is gone left running: its step, whatever its steps started, and its
// containers, stopped by `ci cancel` and by the next run before it takes the marker.
#pragma once

#include <filesystem>
#include <string>

#include "workflow/ci_files.h"

namespace kelvo {

namespace fs = std::filesystem;

// Whether the run's summary loads and says that it is running: a run that has ended, or one
// whose summary cannot be read, has nothing left to stop.
bool summary_says_running(const fs::path& root, const std::string& run);

// Stops what the run `run` that the marker names left once its runner is gone: the step the
// marker names, when the process is proven to be the run's step; when the runner is proven
// gone, every process that carries the run's mark; and every container the marker names. False,
// stopping nothing, while the runner still runs: it runs in another copy of the repository,
// whose marker this one copied, and what it runs is its own business.
bool stop_left_run(const CiMarker& marker, const fs::path& root, const std::string& run);

}  // namespace kelvo
