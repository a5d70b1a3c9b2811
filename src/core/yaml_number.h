// The text of a YAML number, as records and messages show integers and floats.
#pragma once

#include <string>

#include "core/yaml_value.h"

namespace kelvo {

// A number's text: integers in decimal, floats in shortest round-trip form ("1.5", "1.0",
// "1e30", ".inf", "-.inf", ".nan"). Requires a number.
std::string yaml_number_text(const YamlValue& number);

}  // namespace kelvo
