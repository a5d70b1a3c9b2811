// The label and milestone registries: hand-writable YAML lists directly under the data root,
// loaded with the entity caps and written back line by line, plus the flag helpers their verbs
// share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/cli_error.h"
#include "core/records.h"

namespace kelvo {

namespace fs = std::filesystem;

CliValue<std::vector<Label>> load_labels(const fs::path& root);
CliValue<std::vector<Milestone>> load_milestones(const fs::path& root);

// The file texts exactly as saved.
std::string render_labels(const std::vector<Label>& labels);
std::string render_milestones(const std::vector<Milestone>& milestones);

CliResult save_labels(const fs::path& root, const std::vector<Label>& labels);
CliResult save_milestones(const fs::path& root, const std::vector<Milestone>& milestones);

// --name when non-empty, else the word after the verb when non-empty; else the usage error
// "<command> <verb> --name <name>". Names are taken as typed.
CliValue<std::string> require_registry_name(const Args& args, std::string_view command,
                                            std::string_view verb);

// --description when present, else --desc; an empty value means no description.
std::optional<std::string> description_flag(const Args& args);

// "open" or "closed", else the usage error "milestone --state <open|closed>".
CliValue<std::string> check_milestone_state(std::string_view state);

// A flag's value when it is present and non-empty.
std::optional<std::string> non_empty_value(const Args& args, std::string_view name);

}  // namespace kelvo
