// Stopping what a ci run whose runner is gone left, by what its marker proves.
#include "workflow/ci_left_run.h"

#include "core/record_files.h"
#include "sys/fd.h"
#include "sys/marked_processes.h"
#include "sys/proc_identity.h"
#include "workflow/ci_step.h"

namespace kelvo {

namespace {

// The step the marker names, when the process is proven to be this run's step: its stamp is
// what anybody can read from /proc and write into a marker, so it must also be writing its
// output where the run keeps a running step's output, a file without a name in the run's steps
// directory. That holds for a step on the host, whatever directory it moved to or program it
// became, and for a container's client alike, and for no process the run did not start.
std::optional<ProvenProcess> proven_step(const CiMarker& marker, const fs::path& root,
                                         const std::string& run) {
  if (!marker.step) return std::nullopt;
  const std::string outputs = (ci_run_dir(root, run) / "steps").string();
  return ProvenProcess::find(*marker.step, [&](ProcessId pid, std::string_view) {
    return holds_unnamed_file_in(pid, kStdoutFd, outputs);
  });
}

}  // namespace

bool summary_says_running(const fs::path& root, const std::string& run) {
  auto loaded = read_ci_run_file(root, fs::path("ci") / "runs" / run / "summary.md");
  return loaded && loaded->record.verdict == "running";
}

bool stop_left_run(const CiMarker& marker, const fs::path& root, const std::string& run) {
  if (marker.runner && ProvenProcess::find(*marker.runner)) return false;
  if (auto step = proven_step(marker, root, run)) step->kill_outright();
  // Only the mark of a runner proven gone is followed: the marker of a run that goes on, copied
  // with its repository, stops nothing of that run.
  if (marker.runner && stamp_gone(*marker.runner)) kill_marked(marker.mark);
  for (const std::string& container : marker.containers) remove_container(container);
  return true;
}

}  // namespace kelvo
