// Scalars for the YAML files the tool writes line by line (task files, label and milestone
// registries): plain when nothing but a string can be read from them, else double-quoted.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// The scalar text to write after "key: ", reading back as exactly `text`.
std::string yaml_scalar(std::string_view text);

// Whether `c` may stand in a plain scalar the tool writes: letters, digits, "-", ".", "/", "_".
bool is_plain_safe_byte(char c);

// `text` double-quoted so that it reads back unchanged: the short escapes for tab, line feed,
// carriage return, '"' and '\', and "\xXX" or "\uXXXX" for what a reader refuses or folds
// like a line break inside quotes (C0 and C1 controls, DEL, U+2028, U+2029, U+FFFE, U+FFFF),
// and for U+FEFF as well when `escape_bom`.
std::string yaml_double_quoted(std::string_view text, bool escape_bom = false);

// `text` without its "_" characters.
std::string strip_underscores(std::string_view text);

}  // namespace kelvo
