// kelvo merge: a pull request imported from a folder, a zip file or a branch is guarded,
// applied, CI-gated and committed in a scratch worktree at its base; the outcome becomes a
// merge record and the pull request's state. The user's checkout, index and branches are
// never touched, and nothing the run makes outside the store outlives it.
#include "workflow/merge.h"

#include <sys/stat.h>

#include "cli/args.h"
#include "cli/output.h"
#include "core/clock.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/replace_file.h"
#include "sys/signal_defer.h"
#include "workflow/git.h"
#include "workflow/merge_gate.h"
#include "workflow/merge_import.h"
#include "workflow/pr_store.h"
#include "workflow/worktree.h"

namespace kelvo {

namespace {

constexpr size_t kGuardLimit = 8;

const FlagTable& merge_flags() {
  static const FlagTable table = flag_spec({"base", "jq"}, {"json"});
  return table;
}

CliError merge_usage_error(CliError error) {
  return with_try_hint(std::move(error), "kelvo merge -h");
}

// Everything one run makes outside the store: the zip extraction directory, the scratch
// worktree and the patch file. Whatever way the run ends, they are removed, the worktree's
// git entry with them; the outcomes that must see them gone early call remove().
class MergeScratch {
 public:
  explicit MergeScratch(std::optional<ScratchDir> extract) : extract_(std::move(extract)) {}
  ~MergeScratch() { remove(); }
  MergeScratch(const MergeScratch&) = delete;
  MergeScratch& operator=(const MergeScratch&) = delete;

  // A detached checkout of `base` at a fresh scratch name. The names can be guessed, so one
  // that something already holds is passed over, never used.
  CliResult add_worktree(const fs::path& repo, std::string_view base) {
    fs::path dir;
    struct stat st;
    do {
      dir = merge_temp_path("wt");
    } while (::lstat(dir.c_str(), &st) == 0);
    worktree_.emplace(repo, dir);
    auto added = worktree_->add(base);
    if (!added) return forward_error(std::move(added));
    if (!added->success()) return Err<CliError>{git_failure("git worktree", added->err)};
    return {};
  }

  // The patch bytes in a file created new at a fresh name, owned with the worktree.
  CliResult write_patch(std::string_view patch) {
    for (;;) {
      const fs::path file = merge_temp_path("patch.diff");
      switch (write_new_file(file, patch)) {
        case CreateOutcome::Created:
          worktree_->own(file);
          patch_file_ = file;
          patch_text_ = utf8_lossy(file.native());
          return {};
        case CreateOutcome::Exists:
          continue;
        default:
          return cli_error("tmp: io error");
      }
    }
  }

  void drop_patch() {
    std::error_code ec;
    fs::remove(patch_file_, ec);
  }

  void remove() {
    if (worktree_) worktree_->remove();
    if (extract_) extract_->remove();
  }

  const fs::path& worktree() const { return worktree_->dir(); }
  const std::string& patch_text() const { return patch_text_; }

 private:
  std::optional<ScratchDir> extract_;
  std::optional<ScratchWorktree> worktree_;  // owns the patch file
  fs::path patch_file_;
  std::string patch_text_;
};

// A signal that came while a child ran may have ended the child too: its answer is not the
// patch's, so the run ends without a record and the guard then ends the process.
bool interrupted() { return SignalDefer::pending(); }

CliResult interrupted_error() { return cli_error("merge: interrupted"); }

void print_outcome(const MergeRecord& record, bool json, const JqExpr& jq, std::string_view text) {
  if (json) {
    print_merge_record_json(record, jq);
  } else {
    write_stdout(text);
  }
}

CliResult run_merge(const std::string& arg, const std::optional<std::string>& base_flag,
                    const fs::path& root, bool json, const JqExpr& jq) {
  auto repo_found = repo_dir(root);
  if (!repo_found) return forward_error(std::move(repo_found));
  const fs::path& repo = *repo_found;
  // A kill in the middle ends the run only once its scratch resources are gone: the guard
  // outlives their owner.
  const SignalDefer signals;
  auto imported = import_pr(arg, base_flag, root, repo);
  if (!imported) return forward_error(std::move(imported));
  PrImport& pr = *imported;
  MergeScratch scratch(std::move(pr.extract_dir));
  const std::string identity = patch_identity(repo, pr.patch);
  if (interrupted()) return interrupted_error();

  if (auto landed = find_landed_merge(root, identity)) {
    scratch.remove();
    set_pr_state(root, pr.id, "merged", "pass");
    set_pr_state(root, landed->pr, "merged", "pass");
    if (pr.head) {
      if (auto open = find_open_pr_by_head(root, *pr.head)) {
        set_pr_state(root, open->id, "merged", "pass");
      }
    }
    print_outcome(*landed, json, jq, "already landed: " + landed->pr + "\n");
    return {};
  }

  auto base_check = run_git(repo, {"rev-parse", "--verify", "--quiet", pr.base + "^{commit}"});
  if (!base_check) return forward_error(std::move(base_check));
  if (interrupted()) return interrupted_error();
  if (!base_check->success()) return cli_error("base " + pr.base + ": not found");
  auto gate_env = gate_step_env(root);
  if (!gate_env) return forward_error(std::move(gate_env));
  if (auto added = scratch.add_worktree(repo, pr.base); !added || interrupted()) {
    return interrupted() ? interrupted_error() : added;
  }
  if (auto written = scratch.write_patch(pr.patch); !written) return written;
  const fs::path& worktree = scratch.worktree();

  MergeRecord record;
  record.pr = pr.id;
  record.created = now_timestamp();
  record.verdict = "fail";
  const std::optional<std::string> report_head =
      pr.source == ImportSource::Branch ? pr.head : std::nullopt;
  auto conflict = [&](const std::vector<std::string>& files) -> CliResult {
    const std::string body =
        conflict_report(repo, worktree, pr.base, report_head, pr.patch, files, identity);
    // The refusal is the answer; a record that cannot be written does not change it.
    (void)write_new_merge_record(root, record, body);
    scratch.remove();
    if (files.empty()) return cli_error("merge conflict: patch does not apply");
    return cli_error(clip_line("merge conflict: " + join_file_names(files)));
  };

  const std::vector<std::string> deleted =
      existing_store_paths(store_deletions_in_patch(pr.patch), worktree, kGuardLimit);
  if (!deleted.empty()) return conflict(deleted);
  auto check = run_git(worktree, {"apply", "--check", scratch.patch_text()});
  if (!check) return forward_error(std::move(check));
  if (interrupted()) return interrupted_error();
  if (!check->success()) return conflict(parse_apply_conflicts(check->err));
  auto applied = run_git(worktree, {"apply", scratch.patch_text()});
  scratch.drop_patch();
  if (!applied) return forward_error(std::move(applied));
  if (interrupted()) return interrupted_error();
  if (!applied->success()) return Err<CliError>{git_failure("git apply", applied->err)};

  const std::optional<std::string> failed = run_gate_steps(root, worktree, *gate_env);
  if (interrupted()) return interrupted_error();
  if (failed) {
    (void)write_new_merge_record(root, record,
                                 "failed at " + *failed + ".\npatch: " + identity + "\n");
    set_pr_state(root, pr.id, "open", "fail");
    scratch.remove();
    return cli_error(clip_line("ci fail: " + *failed));
  }
  auto commit = scratch_commit(worktree, pr.id);
  if (interrupted()) return interrupted_error();
  if (!commit) return forward_error(std::move(commit));

  scratch.remove();
  set_pr_state(root, pr.id, "merged", "pass");
  if (pr.head) {
    auto open = find_open_pr_by_head(root, *pr.head);
    if (open && open->id != pr.id) set_pr_state(root, open->id, "merged", "pass");
  }
  // The store's own copy was updated above; any other folder carries the news itself. A zip's
  // folder is gone by now, so its pr.md is not rewritten.
  if (pr.pr_file && *pr.pr_file != root / pr_file_path(pr.id)) {
    (void)mark_folder_pr_merged(*pr.pr_file);
  }
  record.verdict = "pass";
  record.applied = true;
  (void)write_new_merge_record(root, record,
                               "applied: " + *commit + "\npatch: " + identity + "\npass.\n");
  print_outcome(record, json, jq, "merged " + pr.id + "\n");
  return {};
}

}  // namespace

CliResult cmd_merge(const std::vector<std::string>& raw, const fs::path& root) {
  auto parsed = parse_args(raw, merge_flags());
  if (!parsed) return Err<CliError>{merge_usage_error(std::move(parsed).error())};
  if (parsed->positional.size() != 1) {
    return Err<CliError>{
        merge_usage_error(CliError{CliErrorKind::Usage, "kelvo merge <folder|zip|branch-name>"})};
  }
  return run_merge(parsed->positional.front(), args_value(*parsed, "base"), root,
                   args_flag(*parsed, "json"), args_value(*parsed, "jq"));
}

}  // namespace kelvo
