// Running one CI step: the child started locally or through `docker run` under the
// containment of its command, its two outputs streamed to disk as they come and joined into
// the step's log, and a step's container removed when its run is stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "sys/containment.h"
#include "sys/result.h"
#include "workflow/ci_settings.h"

namespace kelvo {

namespace fs = std::filesystem;

struct StepScript {
  std::string name;  // the file name as text (invalid UTF-8 replaced)
  fs::path path;     // the steps directory joined with the raw file name
};

struct StepRun {
  int32_t exit = 0;  // the exit status, 128 for a signal, 126 when it could not start
  uint64_t duration_ms = 0;
};

struct StepEnv {
  bool docker = false;
  std::string image;
  std::map<std::string, std::string> variables;  // given to the step, in key order
  std::string repo_dir;  // the working directory, or in docker mode the one mounted at /work
  // Docker mode: when set, this directory is mounted read-only over /work/.brelt/ci/steps, so
  // that the steps that run are these and not the mounted tree's own.
  std::string steps_dir;
  // The mark of the run or gate (marked_processes.h), put into the environment of each step (in
  // docker mode, of its client) as KELVO_MARK, after the marks inherited; none when empty.
  std::string mark;
};

// How `ci run` runs its steps: in docker when the flag or ci.env's runner asks for it, with
// the image of ci.env ("ci: docker image not set in ci.env" without one, "ci: bad image ..."
// for one that docker would read as an option), else locally; the variables either way.
Result<StepEnv, CliError> ci_step_env(const CiSettings& settings, bool docker_flag);

// How the merge gate runs its steps: in docker as `ci run` does when ci.env's runner asks
// for it; locally with the environment unchanged otherwise. Errors of reading ci.env and of
// the image as above.
Result<StepEnv, CliError> gate_step_env(const fs::path& root);

// The step scripts of <root>/ci/steps in name order: regular files only (a link, even one to
// a file, is never a step), dot files passed over. "ci steps: not found" when there is no such
// directory; "ci steps: io error" when it is there but cannot be listed to its end, since a
// run of the steps read so far would pass for a run of them all.
CoreResult<std::vector<StepScript>> list_step_scripts(const fs::path& root);

// The argument vector of `docker` for one step in the container named `container`.
std::vector<std::string> docker_step_argv(const StepEnv& env, const std::string& step_name,
                                          const std::string& container);

// Stops and removes the container; nothing happens when there is none of that name.
void remove_container(const std::string& container);

// Whether a command line (arguments each ended by a NUL) is one of the `docker run` client that
// docker_step_argv makes for the container `container`, with the directory `work_dir` (the
// same directory, whatever the path says) mounted at /work.
bool is_step_client_cmdline(std::string_view cmdline, const std::string& container,
                            const fs::path& work_dir);

// Where a step's outputs go, the name of its container in docker mode and what to call once
// it runs.
struct StepLaunch {
  OutputSpec out = OutputSpec::discard();
  OutputSpec err = OutputSpec::discard();
  std::string container;
  Containment::StartedFn started;
};

// Runs the step under `contain` and waits for it. A container whose client did not end by
// itself, or whose command is being stopped, is removed before this returns.
Result<RunOutput, SpawnError> launch_step(const StepScript& step, const StepEnv& env,
                                          const StepLaunch& launch, Containment& contain);

// Runs the step and writes its log to `log_path` ("standard output, then standard error",
// or "exec failed\n"). The outputs never pass through memory. Io "ci: io error" when the
// log cannot be written, or, with no log written, when `started` refuses the step (it could
// not be recorded; it is killed at once); "ci: interrupted", with no log written, when the run
// is being stopped.
Result<StepRun, CliError> run_ci_step(const StepScript& step, const StepEnv& env,
                                      const fs::path& log_path, Containment& contain,
                                      const std::string& container,
                                      const Containment::StartedFn& started);

// Whole milliseconds between two monotonic readings in nanoseconds: 0 when `end` is earlier.
uint64_t elapsed_ms(int64_t start_ns, int64_t end_ns);

}  // namespace kelvo
