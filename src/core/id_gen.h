// New record ids: version-4 UUIDs from the kernel's random source.
#pragma once

#include <string>

namespace kelvo {

// 36 characters of lower-case hexadecimal with dashes.
std::string new_id();

}  // namespace kelvo
