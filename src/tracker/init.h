// Pieces of `init` that are worth testing on their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

// `init`: lays out the data root; reads its raw arguments.
CliResult cmd_init(const std::vector<std::string>& args);

// Writes `content` to `path` unless something already exists there, the file unnamed until
// it is whole. Failure: an Io error naming the file. The temporary name, which serves where
// the system has no unnamed files, is fixed: the caller holds the lock of the project
// directory.
CliResult create_file_if_absent(const std::filesystem::path& path, std::string_view content);

// The wanted lines that no line of `text` equals once trimmed (lines end at line feeds; a
// carriage return before a line feed is dropped), in the wanted order.
std::vector<std::string_view> first_missing_line(const std::vector<std::string_view>& wanted,
                                                 std::string_view text);

}  // namespace kelvo
