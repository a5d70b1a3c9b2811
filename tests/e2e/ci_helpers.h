// Shared pieces of the CI end-to-end tests: step scripts, run names and summaries with their
// clock-dependent values masked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;

// Writes an executable step script (or a plain file with `executable` false).
inline void write_step(const TempDir& dir, const std::string& name, const std::string& script,
                       bool executable = true) {
  dir.write(".brelt/ci/steps/" + name, script);
  fs::permissions(dir.path() / ".brelt/ci/steps" / name,
                  executable ? fs::perms(0755) : fs::perms(0644));
}

// The run directories, oldest first.
inline std::vector<std::string> run_names(const TempDir& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/ci/runs", ec)) {
    const std::string n = e.path().filename().string();
    if (n.front() != '.') names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The summary with its created time and durations masked, and the run name as RUN.
inline std::string masked(std::string text, const std::string& run) {
  text = std::regex_replace(text, std::regex("duration_ms: [0-9]+"), "duration_ms: D");
  text = std::regex_replace(text, std::regex("created: [0-9T:.Z-]+"), "created: C");
  for (size_t at; !run.empty() && (at = text.find(run)) != std::string::npos;) {
    text.replace(at, run.size(), "RUN");
  }
  return text;
}

inline std::string summary_of(const TempDir& dir, const std::string& run) {
  return dir.read(".brelt/ci/runs/" + run + "/summary.md");
}

inline std::string log_of(const TempDir& dir, const std::string& run, const std::string& step) {
  return dir.read(".brelt/ci/runs/" + run + "/steps/" + step + ".log");
}

inline void expect_run(const RunResult& r, int code, const std::string& out, const std::string& err,
                       const std::string& what) {
  EXPECT_EQ(r.code, code) << what;
  EXPECT_EQ(r.out, out) << what;
  EXPECT_EQ(r.err, err) << what;
}

}  // namespace kelvo::e2e
