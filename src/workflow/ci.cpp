// ci run and ci rerun: the settings, the step scripts in name order, the run directory,
// marker and summary, the pull request's ci field and the verdict; one run at a time, and
// nothing its steps start left behind when it ends.
#include "workflow/ci.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "cli/output.h"
#include "core/clock.h"
#include "core/json_views.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/containment.h"
#include "sys/dir_list.h"
#include "sys/dir_lock.h"
#include "sys/file_type.h"
#include "sys/proc_identity.h"
#include "sys/replace_file.h"
#include "sys/signal_defer.h"
#include "workflow/ci_files.h"
#include "workflow/ci_settings.h"
#include "workflow/ci_step.h"
#include "workflow/pr_store.h"

namespace kelvo {

namespace {

// The marker is a hint for `ci cancel`: written without a flush, its failures ignored.
void write_marker(const fs::path& root, const CiMarker& marker) {
  const fs::path target = ci_marker_path(root);
  ignore_failure(replace_file(target, ci_temp_path(target), ci_marker_text(marker),
                              {.reclaim_temp = true, .flush = Flush::None}),
                 "a run without a marker runs all the same; only a cancel cannot find it");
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

// The run the marker names, when its runner is proven to be still running it.
std::optional<CiMarker> live_run(const fs::path& root) {
  auto text = read_ci_marker_text(root);
  if (!text) return std::nullopt;
  auto marker = parse_ci_marker(*text);
  if (!marker || !proven_runner(*marker, root)) return std::nullopt;
  return marker;
}

}  // namespace

CliResult cmd_ci_run(const Args& args, const fs::path& root, const std::optional<std::string>& pr) {
  auto settings = read_ci_settings(root);
  if (!settings) return Err<CliError>{std::move(settings).error()};
  auto env = ci_step_env(*settings, args_flag(args, "docker"));
  if (!env) return forward_error(std::move(env));
  auto steps = list_step_scripts(root);
  if (!steps) return cli_error("ci steps: not found");
  if (pr && !is_regular_following_links(root / pr_file_path(*pr))) {
    return cli_error("pr " + *pr + ": not found");
  }
  if (!runs_dir_contained(root)) return cli_io_error(kCiIoError);

  // A run that is told to stop kills its running step and ends once nothing the steps
  // started is left; it writes nothing more.
  const SignalDefer signals;
  CiMarker marker;
  std::string created;
  {
    // Two runs starting at once take turns, so that the second sees the first's marker.
    const auto lock = DirLock::take(root / "ci");
    if (!lock) return cli_io_error(kCiIoError);
    // Told to stop while it waited for its turn: it has written nothing yet.
    if (SignalDefer::pending()) return cli_error("ci: interrupted");
    if (auto running = live_run(root)) {
      return cli_error("ci: run " + clip_arg(running->run) + " is running (pid " +
                       running->pid_word + ")");
    }
    marker.run = choose_run_name(root, now_timestamp());
    std::error_code ec;
    fs::create_directories(ci_run_dir(root, marker.run) / "steps", ec);
    if (ec) return cli_io_error(kCiIoError);
    created = now_timestamp();
    marker.pid_word = std::to_string(::getpid());
    marker.runner = ProcessStamp::of(::getpid());
    write_marker(root, marker);
  }
  const std::string& run = marker.run;
  const fs::path run_dir = ci_run_dir(root, run);
  if (pr) {
    if (auto r = set_pr_ci(root, *pr, "running"); !r) return r;
  }
  std::vector<CiRunStep> results;
  if (auto r = write_ci_summary(root, run, "running", created, results, "running.\n"); !r) return r;

  env->repo_dir = ci_repo_dir(root);
  const bool keep_going = args_flag(args, "continue-on-error");
  std::optional<std::string> failed_at;
  // Gone before the guard above, so that a stop ends the process only after the sweep.
  Containment contain;
  for (const StepScript& step : *steps) {
    if (SignalDefer::pending()) return cli_error("ci: interrupted");
    // The marker names the step's container before it can exist, and the step once it runs,
    // so that a cancel after this process was killed still finds both.
    marker.step.reset();
    marker.container = env->docker ? new_container_name() : "";
    if (env->docker) write_marker(root, marker);
    auto record_step = [&](pid_t pid) {
      marker.step = ProcessStamp::of(pid);
      write_marker(root, marker);
    };
    auto ran = run_ci_step(step, *env, run_dir / "steps" / (step.name + ".log"), contain,
                           marker.container, record_step);
    if (!ran) return Err<CliError>{std::move(ran).error()};
    results.push_back(CiRunStep{step.name, ran->exit, ran->duration_ms});
    const std::string body = "running: " + step.name + " " + std::to_string(ran->exit) + ".\n";
    if (auto r = write_ci_summary(root, run, "running", created, results, body); !r) return r;
    if (ran->exit != 0) {
      if (!failed_at) failed_at = step.name;
      if (!keep_going) break;
    }
  }
  // Whatever the steps left running ends with the run, before its verdict is written.
  contain.sweep();
  if (SignalDefer::pending()) return cli_error("ci: interrupted");
  const std::string verdict = failed_at ? "fail" : "pass";
  const std::string body = failed_at ? "failed at " + *failed_at + ".\n" : "pass.\n";
  if (auto r = write_ci_summary(root, run, verdict, created, results, body); !r) return r;
  remove_ci_marker(root, marker);
  if (pr) {
    if (auto r = set_pr_ci(root, *pr, verdict); !r) return r;
  }
  if (args_flag(args, "json")) {
    print_ci_run_json(CiRun{run, verdict, created, {}}, args_value(args, "jq"));
  } else {
    write_stdout(run + " " + verdict + "\n");
  }
  if (failed_at) return cli_error("ci run " + run + ": fail");
  return {};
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
