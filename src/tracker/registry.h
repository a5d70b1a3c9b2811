// The label and milestone registries: hand-writable YAML lists directly under the data root,
// loaded with the entity caps and written back line by line, and the list, create and edit
// verbs of `label` and `milestone`. One code serves both; what sets them apart (command word,
// file, table cells, flags) is data.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/cli_error.h"
#include "core/records.h"

namespace kelvo {

namespace fs = std::filesystem;

// Each is defined for T = Label (labels.md) and T = Milestone (milestones.md).

// The registry in file order; an absent file is an empty registry. Unknown-key warnings are
// printed once the whole file has loaded.
template <typename T>
CliValue<std::vector<T>> load_registry(const fs::path& root);

// The file text exactly as saved.
template <typename T>
std::string render_registry(const std::vector<T>& records);

template <typename T>
CliResult save_registry(const fs::path& root, const std::vector<T>& records);

// The verbs: every argument is parsed, the verb is the first positional word.
template <typename T>
CliResult cmd_registry_list(const Args& args, const fs::path& root);
// create adds a record under a name not taken yet; edit changes the record of that name.
template <typename T>
CliResult cmd_registry_create(const Args& args, const fs::path& root);
template <typename T>
CliResult cmd_registry_edit(const Args& args, const fs::path& root);

}  // namespace kelvo
