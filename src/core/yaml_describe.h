// How the YAML value layer shows a value in its error texts: the "invalid type" and "invalid
// value" texts of records and tagged scalars, and the key of a repeated mapping entry.
#pragma once

#include <string>
#include <string_view>

#include "core/yaml_value.h"

namespace kelvo {

// The description of a value in "invalid type" and "invalid value" texts: "unit value",
// "boolean `true`", "integer `12`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string yaml_unexpected(const YamlValue& value);

// "invalid type: {}, expected {}" and "invalid value: {}, expected {}".
YamlError yaml_invalid_type(const YamlValue& value, std::string_view expected);
YamlError yaml_invalid_value(const YamlValue& value, std::string_view expected);

// The text for a mapping key met a second time: "duplicate entry with key ..." showing a null,
// boolean, number or string key, "duplicate entry in YAML map" for any other.
std::string yaml_duplicate_key_text(const YamlValue& key);

}  // namespace kelvo
