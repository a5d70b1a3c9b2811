// The environment lookup over getenv.
#include "sys/env.h"

#include <cstdlib>

namespace kelvo {

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace kelvo
