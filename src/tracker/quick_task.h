// A line reader for the plain task front matter that kelvo itself writes, used by the task
// list in place of the YAML parser. It gives up on anything it cannot read exactly as the
// full parse would, and the full parse then decides.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace kelvo {

// The keys a task file may carry without a warning: the record's fields, then the `issue`
// link the task commands read themselves, then "schema".
inline constexpr auto kTaskFileKeys = file_keys<Task>(std::array<std::string_view, 1>{"issue"});

struct QuickTask {
  Task task;
  std::vector<std::string> warnings;  // unknown-field warnings, in key order
  std::optional<std::string> schema_warning;
};

// The record and warnings of a task front matter, or nothing to hand it to the full parse.
std::optional<QuickTask> quick_read_task(std::string_view front_matter, std::string_view label);

}  // namespace kelvo
