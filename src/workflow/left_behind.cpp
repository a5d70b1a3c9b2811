// The sweep of what gone commands left, family by family.
#include "workflow/left_behind.h"

#include "workflow/ci_left_run.h"
#include "workflow/scratch.h"

namespace kelvo {

void sweep_gone_commands(const fs::path& root, const fs::path& repo, Worktrees worktrees) {
  end_dead_run(root);
  if (worktrees == Worktrees::Remove) {
    remove_dead_gate_scratch(repo);
  } else {
    stop_dead_scripts();
  }
}

}  // namespace kelvo
