// Parsing one YAML document into the value tree of core/yaml_value.h.
#pragma once

#include <string_view>

#include "core/yaml_value.h"
#include "sys/result.h"

namespace kelvo {

// Parses a text that must hold exactly one YAML document. Plain scalars resolve to null, bool,
// integer or float where they read as one, anything else (and every quoted scalar) is a string;
// aliases are expanded, within a node budget. Syntax errors end in " at line L column C".
Result<YamlValue, YamlError> parse_yaml_value(std::string_view text);

}  // namespace kelvo
