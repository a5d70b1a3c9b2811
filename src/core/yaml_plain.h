// How a plain YAML scalar reads: null, bool, integer or float where it reads as one, anything
// else a string. Quoted and block scalars are always strings and never come here.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/yaml_value.h"

namespace kelvo {

// A plain scalar's reading in the compact form the event log keeps; a string's text is the
// scalar itself.
struct PlainScalar {
  YamlValue::Kind kind = YamlValue::Kind::String;
  bool flag = false;  // the boolean, or the sign of an integer
  uint64_t u = 0;     // an integer's magnitude
  double d = 0;
};

PlainScalar classify_plain_scalar(std::string_view text);

// How a plain scalar reads (the rules the parser applies to untagged plain scalars).
YamlValue resolve_plain_scalar(std::string_view text);

}  // namespace kelvo
