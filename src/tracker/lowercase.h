// The Unicode lower-case form of a text, as the issue search compares it: the full mapping
// (U+0130 becomes two characters) with the final-sigma rule.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// `text` must be valid UTF-8.
std::string unicode_lower(std::string_view text);

}  // namespace kelvo
