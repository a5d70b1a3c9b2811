// The one temporary-name maker: the temporary directory, and names made of a prefix, the
// process id and a number from a process-wide counter that each kind of name has to itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo {

// Each family of temporary names counts from 0 on its own.
enum class TempKind {
  StoreReplace,  // the store's replacement files beside their targets
  PrMerge,       // the pull-request merge's worktree and patch file
  MergeGate,     // the merge gate's worktree, patch file and zip extraction
  ReleaseBuild,  // the release build's worktree
  CiOutput,      // a CI step's output files, where unnamed files cannot be made
};

// The value of TMPDIR, or "/tmp" when it is unset or empty (an empty one would put scratch
// files in the current directory).
std::string temp_dir();

// `name` inside the temporary directory.
std::filesystem::path temp_path(std::string_view name);

// The next number of the kind's counter (0 first); safe from any thread.
uint64_t next_temp_number(TempKind kind);

// How many numbers of the kind have been taken in this process.
uint64_t temp_numbers_taken(TempKind kind);

// "<prefix><pid>-<n>", or "<prefix><pid>-<middle>-<n>" when `middle` is not empty; the
// process id keeps two processes that take the same number apart.
std::string temp_name(std::string_view prefix, uint64_t n, std::string_view middle = {});

}  // namespace kelvo
