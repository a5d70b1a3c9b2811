// One CI step as a child process whose outputs go straight to unnamed files beside the logs,
// so that a step printing gigabytes costs disk, not memory, and the log is still its whole
// standard output followed by its whole standard error.
#include "workflow/ci_step.h"

#include <algorithm>
#include <chrono>

#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"
#include "sys/marked_processes.h"
#include "sys/proc_identity.h"
#include "sys/process.h"
#include "sys/signal_defer.h"
#include "sys/temp_name.h"
#include "sys/unnamed_file.h"
#include "workflow/ci_files.h"

namespace kelvo {

namespace {

constexpr std::string_view kExecFailed = "exec failed\n";

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A file with no name in `dir`, gone with its last descriptor even when we are killed; on a
// file system without unnamed files, a fresh name removed as soon as it is open.
UniqueFd unnamed_file(const fs::path& dir) {
  return open_unnamed_file(dir, TempKind::CiOutput,
                           [](uint64_t n) { return temp_name(".ci-output-", n); });
}

// The log from the two output files, written as every CI file is.
CliResult write_log_from(const fs::path& log_path, int out_fd, int err_fd) {
  const int outputs[] = {out_fd, err_fd};
  return write_ci_file(log_path, FileContent::contents_of(outputs));
}

constexpr std::string_view kStepsInContainer = "/work/.brelt/ci/steps";

}  // namespace

CoreResult<std::vector<StepScript>> list_step_scripts(const fs::path& root) {
  const fs::path dir = root / "ci" / "steps";
  auto entries = list_dir(dir);
  if (!entries) return Err<CoreError>{list_error_to_core(entries.error(), "ci steps")};
  std::vector<StepScript> steps;
  for (const DirEntry& e : *entries) {
    if (e.type != EntryType::File || e.name.empty() || e.name.front() == '.') continue;
    steps.push_back(StepScript{utf8_lossy(e.name), dir / e.name});
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const StepScript& a, const StepScript& b) { return a.name < b.name; });
  return steps;
}

uint64_t elapsed_ms(int64_t start_ns, int64_t end_ns) {
  if (end_ns <= start_ns) return 0;
  return static_cast<uint64_t>(end_ns - start_ns) / 1000000u;
}

Result<StepEnv, CliError> ci_step_env(const CiSettings& settings, bool docker_flag) {
  StepEnv env;
  env.variables = settings.variables;
  env.docker = docker_flag || settings.runner == "docker";
  if (!env.docker) return env;
  auto image = settings.variables.find("image");
  if (image == settings.variables.end() || image->second.empty()) {
    return cli_error("ci: docker image not set in ci.env");
  }
  // docker takes a word starting with "-" for an option of its own wherever it stands.
  if (image->second.front() == '-') return cli_error("ci: bad image " + clip_arg(image->second));
  env.image = image->second;
  return env;
}

Result<StepEnv, CliError> gate_step_env(const fs::path& root) {
  auto settings = read_ci_settings(root);
  if (!settings) return forward_error(std::move(settings));
  auto env = ci_step_env(*settings, false);
  if (!env) return env;
  // Locally the gate's steps keep the environment they inherit.
  if (!env->docker) env->variables.clear();
  return env;
}

std::vector<std::string> docker_step_argv(const StepEnv& env, const std::string& step_name,
                                          const std::string& container) {
  std::vector<std::string> argv = {
      "docker", "run", "--rm", "--name", container, "-v", env.repo_dir + ":/work"};
  if (!env.steps_dir.empty()) {
    argv.push_back("-v");
    argv.push_back(env.steps_dir + ":" + std::string(kStepsInContainer) + ":ro");
  }
  argv.push_back("-w");
  argv.push_back("/work");
  for (const auto& [key, value] : env.variables) {
    argv.push_back("-e");
    argv.push_back(key + "=" + value);
  }
  // Whatever the image's name, it is not read as an option.
  argv.push_back("--");
  argv.push_back(env.image);
  argv.push_back(std::string(kStepsInContainer) + "/" + step_name);
  return argv;
}

void remove_container(const std::string& container) {
  if (container.empty()) return;
  RunSpec spec;
  spec.argv = {"docker", "rm", "-f", "--", container};
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  ignore_failure(run_process(spec),
                 "a container that is gone already, or a docker that cannot be started, leaves "
                 "nothing to remove");
}

bool is_step_client_cmdline(std::string_view cmdline, const std::string& container,
                            const fs::path& work_dir) {
  const std::vector<std::string_view> words = cmdline_words(cmdline);
  constexpr std::string_view kMount = ":/work";
  if (container.empty()) return false;
  const auto ours = followed_info(work_dir);
  if (!ours) return false;
  // docker may be a wrapper that runs the real one: the words are looked for wherever they
  // stand, in the order docker_step_argv puts them.
  for (size_t i = 0; i + 5 < words.size(); ++i) {
    const std::string_view mount = words[i + 5];
    if (words[i] != "run" || words[i + 1] != "--rm" || words[i + 2] != "--name" ||
        words[i + 3] != container || words[i + 4] != "-v" || mount.size() <= kMount.size() ||
        mount.substr(mount.size() - kMount.size()) != kMount) {
      continue;
    }
    const std::string mounted(mount.substr(0, mount.size() - kMount.size()));
    if (mounted.front() != '/') continue;
    if (const auto info = followed_info(mounted); info && info->same_file(*ours)) return true;
  }
  return false;
}

Result<RunOutput, SpawnError> launch_step(const StepScript& step, const StepEnv& env,
                                          const StepLaunch& launch, Containment& contain) {
  RunSpec spec;
  if (env.docker) {
    spec.argv = docker_step_argv(env, step.name, launch.container);
  } else {
    spec.argv = {step.path.string()};
    spec.cwd = env.repo_dir;
    for (const auto& [key, value] : env.variables) spec.env.emplace_back(key, value);
  }
  // Whatever the step starts carries the mark: once its command is gone, the next one finds it
  // by the mark.
  if (!env.mark.empty()) {
    spec.env.emplace_back(std::string(kMarkVariable), marks_for_children(env.mark));
  }
  spec.in = StdinSpec::null();
  spec.out = launch.out;
  spec.err = launch.err;
  auto ran = contain.run(spec, launch.started);
  // The container runs in the engine, not under us: a client that was killed, or a run that
  // is being stopped, leaves it running unless it is removed here.
  if (env.docker && ran && (!ran->status.exited || SignalDefer::pending())) {
    remove_container(launch.container);
  }
  return ran;
}

Result<StepRun, CliError> run_ci_step(const StepScript& step, const StepEnv& env,
                                      const fs::path& log_path, Containment& contain,
                                      const std::string& container,
                                      const Containment::StartedFn& started) {
  if (!make_dirs(log_path.parent_path())) return cli_io_error(kCiIoError);
  UniqueFd out = unnamed_file(log_path.parent_path());
  UniqueFd err = unnamed_file(log_path.parent_path());
  if (!out || !err) return cli_io_error(kCiIoError);

  StepLaunch launch;
  launch.out = OutputSpec::to_fd(out.get());
  launch.err = OutputSpec::to_fd(err.get());
  launch.container = container;
  bool refused = false;
  launch.started = [&](ProcessId pid) {
    refused = started && !started(pid);
    return !refused;
  };
  const int64_t start = monotonic_ns();
  auto waited = launch_step(step, env, launch, contain);
  StepRun run;
  run.duration_ms = elapsed_ms(start, monotonic_ns());
  // A run that is being stopped keeps nothing of the step it stopped.
  if (SignalDefer::pending()) return cli_error("ci: interrupted");
  // Killed as soon as it ran, since nothing would have found it: no log of it is kept.
  if (refused) return cli_io_error(kCiIoError);
  if (!waited) {
    run.exit = 126;
    if (auto w = write_ci_file(log_path, kExecFailed); !w) return Err<CliError>{w.error()};
    return run;
  }
  const ExitStatus& st = waited->status;
  run.exit = st.exited ? st.code : 128;
  if (auto w = write_log_from(log_path, out.get(), err.get()); !w) return Err<CliError>{w.error()};
  return run;
}

}  // namespace kelvo
