// Whole-file replacement by rename for the files commands own outside the record store:
// the bytes go to a temporary file beside the target, reach the disk, then take its place.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvo {

// Writes `bytes` to `tmp` (created or truncated), flushes and closes it, and renames it over
// `target`. Returns false on any failure; the target is then unchanged.
bool replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                  std::string_view bytes);

}  // namespace kelvo
