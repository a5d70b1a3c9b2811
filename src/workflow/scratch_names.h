// The names of scratch in the temporary directory: a prefix, the process id, "-", a number of
// the family's counter (and a suffix), so that the sweep of what killed commands left
// (scratch.h) knows the entries of a process that is gone for its own. Each is absolute, or led
// by "./" when the working directory is gone, so that it never reads as an option to git or
// unzip. Nothing is created here: the makers take fresh ones through sys/temp_name.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kelvo {

namespace fs = std::filesystem;

// The prefixes of the records a gate keeps of its steps and a release build of its scripts
// (gate_step_record.h), which the sweep reads names back by.
inline constexpr std::string_view kGateStepRecordPrefix = "kelvo-merge-step-";
inline constexpr std::string_view kBuildRecordPrefix = "kelvo-build-";

// The light gate's worktree kelvo-pr-<pid>-<n> and patch file kelvo-patch-<pid>-<n>.diff.
fs::path light_gate_worktree_path(uint64_t n);
fs::path light_gate_patch_path(uint64_t n);
// The full gate's kelvo-merge-<tag>-<pid>-<n>; tags "zip", "wt", "patch.diff", "step" (the step
// record's, kGateStepRecordPrefix). One counter serves every tag.
fs::path merge_scratch_path(std::string_view tag, uint64_t n);
// The release checkout kelvo-rel-<pid>-<tag>-<n>, the tag (a version) made one name piece.
fs::path release_checkout_path(std::string_view tag, uint64_t n);
// The record of a release build's scripts, kelvo-build-<pid>-<n>.
fs::path build_record_path(uint64_t n);

}  // namespace kelvo
