// The process's environment, looked up: the folders above sys/ read a variable through here,
// never through getenv themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// The value of the environment variable `name` (empty when it is set to nothing); none when it
// is not set.
std::optional<std::string> env_value(std::string_view name);

}  // namespace kelvo
