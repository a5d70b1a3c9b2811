// Pieces of the wiki commands that are worth testing on their own: the path check and the
// title rule of `wiki list` and `wiki put`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/cli_error.h"
#include "core/error.h"

namespace kelvo {

namespace fs = std::filesystem;

// The typed path made one line and checked to stay inside the wiki directory; the cleaned
// text, or "{}: escapes wiki".
Result<std::string, CliError> check_wiki_path(std::string_view text);

// A write's error for the page at `path`: an escape is worded for the wiki.
CliError wiki_path_error(std::string_view path, const CoreError& e);

// The rest of the first "# " heading line, trimmed, when a line has a non-empty one.
std::optional<std::string> first_heading(std::string_view bytes);

// The page's file name without its last extension (".profile" stays whole).
std::string file_stem(std::string_view path);

// The `wiki` verbs.
CliResult cmd_wiki_get(const Args& args, const fs::path& root, const std::string& path);
CliResult cmd_wiki_put(const Args& args, const fs::path& root, const std::string& path,
                       const std::string& source);
CliResult cmd_wiki_list(const Args& args, const fs::path& root);

}  // namespace kelvo
