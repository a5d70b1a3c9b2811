// The releases of the data directory, loaded for `release list` and the newest-release choice.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

struct ReleaseListEntry {
  std::string version;  // the file's name without ".md", not the version field inside it
  std::string created;
  std::optional<std::string> title;
};

// Every releases/<ver>.md that loads, sorted by (created, version); files that fail to load are
// left out without a word. The last entry is the newest. Fails only when the loads run out of
// memory ("release: out of memory").
CliValue<std::vector<ReleaseListEntry>> load_releases(const std::filesystem::path& root);

}  // namespace kelvo
