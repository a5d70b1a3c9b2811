// The one sweep of what workflow commands that are gone left behind, whatever their family: every
// ci run, ci cancel, gate of either kind, release create and release install (not a dry run)
// runs it before it starts anything of its own.
#pragma once

#include <filesystem>

namespace kelvo {

namespace fs = std::filesystem;

// Whether the sweep also removes the scratch worktrees of gates and release checkouts that are
// gone, which runs git in the repository; an install that runs no git keeps them for the next
// command that does.
enum class Worktrees { Remove, Keep };

// Ends what commands whose process is gone left, in the store at `root` and the repository at
// `repo`: a ci run's step, what its steps started, its containers, its summary and its pull
// request's ci (ci_left_run.h); the steps of gates and what they started, the scripts of release
// builds and the installers of release installs (by their records, gate_step_record.h); and,
// with Worktrees::Remove, the scratch those left (scratch.h). Nothing of a command that runs on,
// and no process that is not proven ours. Never fails.
void sweep_gone_commands(const fs::path& root, const fs::path& repo, Worktrees worktrees);

}  // namespace kelvo
