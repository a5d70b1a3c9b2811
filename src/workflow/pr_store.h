// What every pull-request verb shares: loading and numbering all pull requests, turning the
// user's reference into a directory name, the repository directory and the printable view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "core/json_views.h"
#include "core/numbering.h"
#include "core/records.h"

namespace kelvo {

namespace fs = std::filesystem;

// Every pull request under <root>/prs in (created, id) order. Directories without a regular
// pr.md are left out; the first pr.md (in listing order) that fails to load fails the whole
// load with the store's message. Older-schema warnings are printed in listing order. A missing
// or unreadable prs/ is an empty list. `threads` overrides the worker count (0: the processor
// count, at most 8).
Result<std::vector<Pr>, CliError> load_prs(const fs::path& root, unsigned threads = 0);

// Numbers 1..n in (created, id) order.
NumberMap pr_numbers(const std::vector<Pr>& prs);

// The number of each pull request of a list from load_prs, by its place in the list: the
// numbers of pr_numbers without building the map (an id that two directories share has the
// larger number in both places, as the map gives it).
std::vector<uint64_t> pr_list_numbers(const std::vector<Pr>& prs);

// The directory name under prs/ that the user's text names: the clipped text itself when
// prs/<text>/pr.md is a regular file, else the id of the n-th pull request for a number n
// ("+" and leading zeros allowed). A text that is not a single path component ("/" inside,
// "." or "..") is never taken as a directory name.
Result<std::string, CliError> resolve_pr_ref(const fs::path& root, std::string_view text,
                                             const std::vector<Pr>& prs);

// The directory git runs in for pull requests: the parent of the data root.
Result<fs::path, CliError> repo_dir(const fs::path& root);

PrView pr_view_with_checks(const Pr& pr, uint64_t number);

// After a change: loads the list again (its failure is the command's), then prints `text`, or
// with `json` the view of `written` with its number in the fresh list.
CliResult print_pr_after_change(const fs::path& root, const Pr& written, bool json,
                                const std::optional<std::string>& jq, std::string_view text);

}  // namespace kelvo
