// A line reader for the plain pull-request front matter that kelvo itself writes, used when
// every pull request is loaded in place of the YAML parser. It gives up on anything it cannot
// read exactly as the full parse would, and the full parse then decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace kelvo {

struct QuickPr {
  Pr pr;
  std::optional<std::string> schema_warning;
};

// The record and the older-schema warning of a front matter (the text between the fences),
// or nothing to hand it to the full parse. Unknown fields are accepted without warnings: the
// pull-request commands print none.
std::optional<QuickPr> quick_read_pr(std::string_view front_matter, std::string_view label);

}  // namespace kelvo
