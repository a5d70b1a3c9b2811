// Scalars for the YAML files the tool writes line by line (task files, label and milestone
// registries): plain when nothing but a string can be read from them, else double-quoted.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// The scalar text to write after "key: ", reading back as exactly `text`.
std::string yaml_scalar(std::string_view text);

// `text` without its "_" characters.
std::string strip_underscores(std::string_view text);

}  // namespace kelvo
