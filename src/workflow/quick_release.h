// A line reader for the plain release front matter that kelvo itself writes, used by the release
// list in place of the YAML parser. It gives up on anything it cannot read exactly as the full
// parse would, and the full parse then decides.
#pragma once

#include <optional>
#include <string_view>

#include "core/records.h"

namespace kelvo {

// The record of a front matter that passed the pre-parse caps, when it holds only the release
// keys, each once, as simple text scalars, and the record is valid; it then has no warnings.
// Nothing otherwise.
std::optional<ReleaseRec> quick_read_release(std::string_view front_matter, std::string_view label);

}  // namespace kelvo
