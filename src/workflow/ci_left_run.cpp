// Stopping what a ci run whose runner is gone left, by what its marker proves, and ending the
// records of such a run.
#include "workflow/ci_left_run.h"

#include "cli/output.h"
#include "core/clock.h"
#include "core/record_files.h"
#include "core/text.h"
#include "sys/fd.h"
#include "sys/marked_processes.h"
#include "sys/proc_identity.h"
#include "sys/recorded_group.h"
#include "workflow/ci_step.h"
#include "workflow/pr_store.h"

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

LeftRunStop stop_left_run(const CiMarker& marker, const fs::path& root, const std::string& run) {
  if (marker.runner) {
    const ProvenProcess::Look runner = ProvenProcess::look(*marker.runner);
    if (runner.unknown) return LeftRunStop::CannotTell;
    if (runner.process) return LeftRunStop::RunnerLives;
  }
  if (auto step = proven_step(marker, root, run)) step->kill_outright();
  // Only the mark and the groups of a runner proven gone are followed: the marker of a run that
  // goes on, copied with its repository, stops nothing of that run.
  if (marker.runner && stamp_gone(*marker.runner)) {
    kill_marked(marker.mark);
    end_recorded_groups(marker.groups);
  }
  for (const std::string& container : marker.containers) remove_container(container);
  return LeftRunStop::Stopped;
}

bool marker_names_another_run(const fs::path& root, const CiMarker& named) {
  auto text = read_ci_marker_text(root);
  if (!text) return false;
  auto now = parse_ci_marker(*text);
  return now && (now->run != named.run || now->pid_word != named.pid_word);
}

CliResult end_pr_ci(const fs::path& root, const std::string& id, const std::string& word) {
  auto updated = update_pr(root, id, [&](LoadedEntity<Pr>& loaded) {
    if (loaded.record.ci != "running") return PrChange::Keep;
    loaded.record.ci = word;
    loaded.record.updated = now_timestamp();
    return PrChange::Write;
  });
  if (updated) return {};
  // A pull request removed since, or one the store cannot read as one, shows no run to end;
  // one that is there but could not be read or written for want of a descriptor, space or
  // memory still reads "running".
  const CoreError& e = updated.error();
  if (e.kind == CoreErrorKind::Io || e.out_of_memory()) return core_error_to_cli(e);
  return {};
}

CliResult end_left_records(const fs::path& root, const CiMarker& marker, const std::string& run,
                           std::string_view body, bool warn) {
  std::string word = "cancelled";
  auto loaded = read_ci_run_file(root, fs::path("ci") / "runs" / run / "summary.md");
  if (loaded) {
    if (warn && loaded->schema_warning) print_warning(*loaded->schema_warning);
    if (loaded->record.verdict == "running") {
      auto w = write_ci_summary(root, run, "cancelled", loaded->record.created,
                                loaded->record.steps, body);
      if (!w) return w;
    } else {
      word = loaded->record.verdict;
    }
  }
  if (marker.pr && !marker_names_another_run(root, marker)) {
    if (auto ended = end_pr_ci(root, *marker.pr, word); !ended) return ended;
  }
  remove_ci_marker_in_turn(root, marker);
  return {};
}

void end_dead_run_in_turn(const fs::path& root) {
  auto text = read_ci_marker_text(root);
  if (!text || !is_utf8(*text)) return;
  const auto marker = parse_ci_marker(*text);
  if (!marker || !marker->runner || !stamp_gone(*marker->runner)) return;
  auto run = check_run_name(marker->run);
  if (!run || stop_left_run(*marker, root, *run) != LeftRunStop::Stopped) return;
  ignore_failure(end_left_records(root, *marker, *run, "interrupted.\n", false),
                 "a summary or a pull request that cannot be written keeps saying running, and "
                 "the marker stays for the next sweep");
}

void end_dead_run(const fs::path& root) {
  const auto turn = ci_turn(root);
  // Without the turn a new run may be taking the marker over meanwhile: the next sweep, or
  // that run's start, ends the run instead.
  if (!turn) return;
  end_dead_run_in_turn(root);
}

}  // namespace kelvo
