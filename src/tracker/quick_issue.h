// A line reader for the plain issue front matter that kelvo itself writes, used by the issue
// list in place of the YAML parser. It gives up on anything it cannot read exactly as the
// full parse would, and the full parse then decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/quick_yaml.h"
#include "core/records.h"

namespace kelvo {

struct QuickIssue {
  Issue issue;
  std::vector<std::string> warnings;  // unknown-field warnings, in key order
  std::optional<std::string> schema_warning;
};

// The record and warnings of a front matter, or nothing to hand it to the full parse.
std::optional<QuickIssue> quick_read_issue(std::string_view front_matter, std::string_view label);

}  // namespace kelvo
