// ci run and ci rerun: the settings, the step scripts in name order, the run directory,
// marker and summary, the pull request's ci field and the verdict; one run at a time, nothing
// its steps start left behind when it ends, nothing a gone command left once it starts, and
// however it ends (a verdict, an error, a signal), its summary, its pull request's ci and its
// marker end with it.
#include "workflow/ci.h"

#include <algorithm>

#include "cli/output.h"
#include "core/clock.h"
#include "core/id_gen.h"
#include "core/json_views.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/containment.h"
#include "sys/dir_list.h"
#include "sys/dir_lock.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"
#include "sys/proc_identity.h"
#include "sys/replace_file.h"
#include "sys/signal_defer.h"
#include "workflow/ci_files.h"
#include "workflow/ci_left_run.h"
#include "workflow/ci_settings.h"
#include "workflow/ci_step.h"
#include "workflow/left_behind.h"
#include "workflow/pr_store.h"

namespace kelvo {

namespace {

// The marker is how a cancel, and every later command, finds what the run started: nothing
// starts that it does not name. Written without a flush: it serves until the machine stops,
// which ends what it names too. False when it cannot be written.
bool write_marker(const fs::path& root, const CiMarker& marker) {
  const fs::path target = ci_marker_path(root);
  return replace_file(target, ci_temp_path(target), ci_marker_text(marker),
                      {.reclaim_temp = true, .flush = Flush::None}) == ReplaceOutcome::Replaced;
}

CliResult set_pr_ci(const fs::path& root, const std::string& id, const std::string& word) {
  bool read = false;
  auto updated = update_pr(root, id, [&](LoadedEntity<Pr>& loaded) {
    read = true;
    if (loaded.schema_warning) print_warning(*loaded.schema_warning);
    loaded.record.ci = word;
    loaded.record.updated = now_timestamp();
    return PrChange::Write;
  });
  if (!updated) {
    if (!read && updated.error().kind == CoreErrorKind::NotFound) {
      return cli_error("pr " + id + ": not found");
    }
    return core_error_to_cli(updated.error());
  }
  return {};
}

// The runs directory must stay inside the data root: a link planted in its place would
// have the run write wherever it points.
bool runs_dir_contained(const fs::path& root) {
  std::error_code ec;
  const fs::path croot = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path runs = fs::weakly_canonical(ci_runs_dir(root), ec);
  if (ec) return false;
  return path_contained(runs, croot);
}

// The run the marker names, when its runner is proven to be still running it; "ci: io error"
// when that cannot be told (the marker, or /proc, is there but cannot be read): a run that
// started over it would take the marker of a run that goes on.
Result<std::optional<CiMarker>, CliError> live_run(const fs::path& root) {
  auto text = read_ci_marker_bytes(root);
  if (!text) {
    if (text.error().kind == ReadErrorKind::Io) return cli_io_error(kCiIoError);
    return std::optional<CiMarker>();
  }
  auto marker = parse_ci_marker(*text);
  if (!marker) return std::optional<CiMarker>();
  const ProvenProcess::Look runner = proven_runner(*marker, root);
  if (runner.unknown) return cli_io_error(kCiIoError);
  if (!runner.process) return std::optional<CiMarker>();
  return marker;
}

}  // namespace

namespace {

// What a run needs before anything is written: the step environment and the steps.
struct RunPlan {
  StepEnv env;
  std::vector<StepScript> steps;
};

Result<RunPlan, CliError> plan_run(const Args& args, const fs::path& root,
                                   const std::optional<std::string>& pr) {
  auto settings = read_ci_settings(root);
  if (!settings) return Err<CliError>{std::move(settings).error()};
  auto env = ci_step_env(*settings, args_flag(args, "docker"));
  if (!env) return forward_error(std::move(env));
  auto steps = list_step_scripts(root);
  if (!steps) return core_error_to_cli(steps.error());
  if (pr && !pr_stored(root, *pr)) {
    return cli_error("pr " + *pr + ": not found");
  }
  if (!runs_dir_contained(root)) return cli_io_error(kCiIoError);
  return RunPlan{std::move(env).value(), std::move(steps).value()};
}

// The run named, its directory made and its marker written, in the turn of the CI directory:
// two runs starting at once take turns, so that the second sees the first's marker.
struct RunStart {
  CiMarker marker;
  std::string created;
};

// Ends the run's own records, with the ci turn held: the summary with `verdict` and `body` and
// the steps run so far, then, unless the marker names another run, its pull request's ci, then
// the marker. A summary or a pull request that cannot be written leaves what is left to end, and
// the marker, to the next command's sweep, which finds the runner gone.
void end_own_run_in_turn(const fs::path& root, const RunStart& start,
                         const std::vector<CiRunStep>& results, const std::string& verdict,
                         std::string_view body) {
  const CiMarker& marker = start.marker;
  if (!write_ci_summary(root, marker.run, verdict, start.created, results, body)) return;
  // A pull request that cannot be ended keeps the marker that names it, for the next sweep.
  if (marker.pr && !marker_names_another_run(root, marker) &&
      !end_pr_ci(root, *marker.pr, verdict)) {
    return;
  }
  remove_ci_marker_in_turn(root, marker);
}

void end_own_run(const fs::path& root, const RunStart& start, const std::vector<CiRunStep>& results,
                 const std::string& verdict, std::string_view body) {
  const auto turn = ci_turn(root);
  if (!turn) {
    ignore_failure(turn,
                   "the run ends its own records all the same: while it lives no other "
                   "run starts, and a cancel finds them ended");
  }
  end_own_run_in_turn(root, start, results, verdict, body);
}

// A run that failed on an error ends as "fail", its body naming the error.
std::string error_body(const CliError& error) { return "error: " + error.message + ".\n"; }

// In the turn: the run named, its directory, the marker, the pull request's ci "running" and the
// first summary, so that a cancel or a sweep that takes the turn finds either no run or all of
// its records.
Result<RunStart, CliError> start_run(const fs::path& root, const std::optional<std::string>& pr) {
  const auto lock = ci_turn(root);
  if (!lock) return cli_io_error(kCiIoError);
  // Told to stop while it waited for its turn: it has written nothing yet.
  if (SignalDefer::pending()) return cli_error("ci: interrupted");
  auto running = live_run(root);
  if (!running) return forward_error(std::move(running));
  if (*running) {
    const CiMarker& live = **running;
    return cli_error("ci: run " + clip_arg(live.run) + " is running (pid " + live.pid_word + ")");
  }
  // The marker it takes is the last word of a run that was killed.
  end_dead_run_in_turn(root);
  RunStart start;
  auto name = choose_run_name(root, now_timestamp());
  if (!name) return cli_io_error(kCiIoError);
  start.marker.run = std::move(*name);
  if (!make_dirs(ci_run_dir(root, start.marker.run) / "steps")) return cli_io_error(kCiIoError);
  start.created = now_timestamp();
  start.marker.pid_word = std::to_string(own_pid());
  start.marker.runner = ProcessStamp::of(own_pid());
  // Every step carries the mark, and the marker holds it before any step starts.
  start.marker.mark = new_id();
  // The pull request is named where a sweep finds it, before its ci says running.
  start.marker.pr = pr;
  if (!write_marker(root, start.marker)) {
    // Nothing starts that a cancel or a later command could not find: the run ends before its
    // first step, as a run that fails on an error ends.
    auto failed = cli_io_error(kCiIoError);
    if (write_ci_summary(root, start.marker.run, "fail", start.created, {},
                         error_body(failed.error)) &&
        pr) {
      ignore_failure(set_pr_ci(root, *pr, "fail"),
                     "the pull request was never set running: it reads as it did before the run");
    }
    return failed;
  }
  if (pr) {
    if (auto r = set_pr_ci(root, *pr, "running"); !r) {
      remove_ci_marker_in_turn(root, start.marker);
      return forward_error(std::move(r));
    }
  }
  if (auto r = write_ci_summary(root, start.marker.run, "running", start.created, {}, "running.\n");
      !r) {
    end_own_run_in_turn(root, start, {}, "fail", error_body(r.error()));
    return forward_error(std::move(r));
  }
  return start;
}

// What the steps gave: each step's result, and the first that failed.
struct StepsDone {
  std::vector<CiRunStep> results;
  std::optional<std::string> failed_at;
};

// Runs the steps in order, the summary rewritten after each, until one fails (all of them
// with --continue-on-error), each step's result added to `done` as it ends. Whatever the steps
// left running ends before this returns, also on an error or a stop.
CliResult run_steps(const Args& args, const fs::path& root, RunPlan& plan, RunStart& start,
                    StepsDone& done) {
  CiMarker& marker = start.marker;
  const fs::path run_dir = ci_run_dir(root, marker.run);
  const bool keep_going = args_flag(args, "continue-on-error");
  // Gone before the guard of the caller, so that a stop ends the process only after the sweep.
  Containment contain;
  for (const StepScript& step : plan.steps) {
    if (SignalDefer::pending()) return cli_error("ci: interrupted");
    // The marker names the step's container before it can exist, and the step and its group
    // once it runs, so that a cancel after this process was killed still finds them.
    marker.step.reset();
    std::string container;
    if (plan.env.docker) {
      container = new_container_name();
      marker.containers.push_back(container);
      if (!write_marker(root, marker)) return cli_io_error(kCiIoError);
    }
    // False, once the step runs, when the marker cannot name it: it is killed at once.
    auto record_step = [&](ProcessId pid) {
      // Taken also of a step that has ended already: until it is reaped, its group's id is its
      // own, and what it left in the group is still there.
      marker.step = ProcessStamp::of_child(pid);
      if (marker.step) marker.groups.push_back(*marker.step);
      return write_marker(root, marker);
    };
    auto ran = run_ci_step(step, plan.env, run_dir / "steps" / (step.name + ".log"), contain,
                           container, record_step);
    if (!ran) return Err<CliError>{std::move(ran).error()};
    done.results.push_back(CiRunStep{step.name, ran->exit, ran->duration_ms});
    const std::string body = "running: " + step.name + " " + std::to_string(ran->exit) + ".\n";
    if (auto r = write_ci_summary(root, marker.run, "running", start.created, done.results, body);
        !r) {
      return r;
    }
    if (ran->exit != 0) {
      if (!done.failed_at) done.failed_at = step.name;
      if (!keep_going) break;
    }
  }
  // Whatever the steps left running ends with the run, before its verdict is written.
  contain.sweep();
  return {};
}

// The verdict into the summary, the pull request's ci set, the marker gone, in the turn; then the
// answer.
CliResult finish_run(const Args& args, const fs::path& root, const RunStart& start,
                     const StepsDone& done) {
  const std::string& run = start.marker.run;
  const std::string verdict = done.failed_at ? "fail" : "pass";
  const std::string body = done.failed_at ? "failed at " + *done.failed_at + ".\n" : "pass.\n";
  {
    const auto turn = ci_turn(root);
    if (!turn) {
      ignore_failure(turn,
                     "the run ends its own records all the same: while it lives no other "
                     "run starts, and a cancel finds them ended");
    }
    if (auto r = write_ci_summary(root, run, verdict, start.created, done.results, body); !r) {
      end_own_run_in_turn(root, start, done.results, "fail", error_body(r.error()));
      return r;
    }
    // Before the marker goes: a run killed in between leaves its pull request to the sweep,
    // which finds it by the marker. So does a run whose pull request cannot be set: its marker
    // stays, naming the pull request, and the next sweep ends it with the summary's verdict.
    CliResult pr_set;
    if (start.marker.pr && !marker_names_another_run(root, start.marker)) {
      pr_set = set_pr_ci(root, *start.marker.pr, verdict);
    }
    if (!pr_set) return pr_set;
    remove_ci_marker_in_turn(root, start.marker);
  }
  if (args_flag(args, "json")) {
    print_ci_run_json(CiRun{run, verdict, start.created, {}}, args_value(args, "jq"));
  } else {
    write_stdout(run + " " + verdict + "\n");
  }
  if (done.failed_at) return cli_error("ci run " + run + ": fail");
  return {};
}

}  // namespace

CliResult cmd_ci_run(const Args& args, const fs::path& root, const std::optional<std::string>& pr) {
  auto plan = plan_run(args, root, pr);
  if (!plan) return forward_error(std::move(plan));
  // A run that is told to stop kills its running step, ends once nothing the steps started is
  // left, and ends its records as cancelled.
  const SignalDefer signals;
  sweep_gone_commands(root, ci_repo_dir(root), Worktrees::Remove);
  auto start = start_run(root, pr);
  if (!start) return forward_error(std::move(start));
  plan->env.repo_dir = ci_repo_dir(root);
  plan->env.mark = start->marker.mark;
  StepsDone done;
  CliResult ran = run_steps(args, root, *plan, *start, done);
  if (SignalDefer::pending()) {
    end_own_run(root, *start, done.results, "cancelled", "cancelled.\n");
    return cli_error("ci: interrupted");
  }
  if (!ran) {
    end_own_run(root, *start, done.results, "fail", error_body(ran.error()));
    return ran;
  }
  return finish_run(args, root, *start, done);
}

CliResult cmd_ci_rerun(const Args& args, const fs::path& root) {
  if (!args.positional.empty()) {
    auto run = check_run_name(args.positional.front());
    if (!run) return Err<CliError>{std::move(run).error()};
    if (!is_regular_following_links(ci_summary_path(root, *run))) {
      return cli_error("ci " + *run + ": not found");
    }
  }
  return cmd_ci_run(args, root, std::nullopt);
}

}  // namespace kelvo
