// Running one CI step: the child started locally or through `docker run`, its two outputs
// streamed to disk as they come and joined into the step's log, and a run that is told to
// stop taking its running step down with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "core/result.h"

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
  const std::map<std::string, std::string>* variables = nullptr;  // in key order
  std::string repo_dir;
};

// The step scripts of <root>/ci/steps in name order: regular files only (a link, even one to
// a file, is never a step), dot files passed over. None when the directory cannot be listed.
std::optional<std::vector<StepScript>> list_step_scripts(const fs::path& root);

// The argument vector of `docker` for one step.
std::vector<std::string> docker_step_argv(const StepEnv& env, const std::string& step_name);

// Runs the step and writes its log to `log_path` ("standard output, then standard error",
// or "exec failed\n"). The outputs never pass through memory. Io "ci: io error" when the
// log cannot be written.
Result<StepRun, CliError> run_ci_step(const StepScript& step, const StepEnv& env,
                                      const fs::path& log_path);

// From now on, SIGTERM, SIGINT and SIGHUP end the process as before but first kill the
// process group of the step that is running and remove the log being assembled.
void stop_steps_with_run();

// Whole milliseconds between two monotonic readings in nanoseconds: 0 when `end` is earlier.
uint64_t elapsed_ms(int64_t start_ns, int64_t end_ns);

}  // namespace kelvo
