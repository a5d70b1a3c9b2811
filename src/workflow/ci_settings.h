// The CI settings file ci/ci.env: which runner the steps use and the variables they receive.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "sys/result.h"

namespace kelvo {

struct CiSettings {
  std::string runner = "local";  // "local" or "docker"
  // Every key but `runner`, `image` included; std::string orders its keys byte by byte.
  std::map<std::string, std::string> variables;
};

// The settings of a ci.env text already read (label "ci.env" on every error).
Result<CiSettings, CliError> parse_ci_settings(std::string_view text);

// Reads <root>/ci/ci.env; an absent file (or data root) gives the defaults.
Result<CiSettings, CliError> read_ci_settings(const std::filesystem::path& root);

}  // namespace kelvo
