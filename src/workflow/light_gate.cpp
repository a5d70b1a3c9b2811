// `pr merge`: the stored patch is checked with `git apply --check` in a scratch worktree of
// its base; the outcome becomes a merge record, a clean one marks the pull request merged.
#include "workflow/light_gate.h"

#include <sys/stat.h>

#include "cli/output.h"
#include "core/clock.h"
#include "core/json_views.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/replace_file.h"
#include "sys/signal_defer.h"
#include "sys/temp_name.h"
#include "workflow/git.h"
#include "workflow/pr_store.h"
#include "workflow/worktree.h"

namespace kelvo {

namespace {

struct Scratch {
  ScratchWorktree worktree;  // owns the patch file too
  std::string patch_file;    // its path as git is given it
};

// The run's scratch names, with the patch file already written. The names are guessable, so
// a name something already holds is passed over for the next number, never used.
Result<Scratch, CliError> make_scratch(const fs::path& repo, std::string_view patch) {
  for (;;) {
    const uint64_t n = next_temp_number(TempKind::PrMerge);
    const fs::path wt = fs::absolute(temp_path(temp_name("kelvo-pr-", n)));
    const fs::path file = fs::absolute(temp_path(temp_name("kelvo-patch-", n) + ".diff"));
    struct stat st;
    if (::lstat(wt.c_str(), &st) == 0) continue;
    switch (write_new_file(file, patch)) {
      case CreateOutcome::Created: {
        Scratch scratch{ScratchWorktree(repo, wt), utf8_lossy(file.native())};
        scratch.worktree.own(file);
        return scratch;
      }
      case CreateOutcome::Exists:
        continue;
      default:
        return cli_error("tmp: io error");
    }
  }
}

}  // namespace

CliResult cmd_pr_merge(const std::vector<std::string>& positional, const fs::path& root, bool json,
                       const std::optional<std::string>& jq) {
  if (positional.size() < 2) return usage_error("pr merge <id|number>");
  auto prs = load_prs(root);
  if (!prs) return forward_error(std::move(prs));
  auto resolved = resolve_pr_ref(root, positional[1], *prs);
  if (!resolved) return forward_error(std::move(resolved));
  const std::string& ref = *resolved;
  // One change at a time per pull request, from the gate's read of its state to its last
  // write: a gate that waited here sees what the one before it did, as a gate run afterwards
  // would, and a close or a CI verdict meanwhile waits for the gate's verdict, not lost under it.
  auto turn = PrLock::take(root, ref);
  if (!turn) return core_error_to_cli(turn.error());
  auto loaded = read_pr_file(root, pr_file_path(ref));
  if (!loaded) return core_error_to_cli(loaded.error());
  if (loaded->schema_warning) print_warning(*loaded->schema_warning);
  Pr pr = loaded->record;
  auto patch = read_entity_bytes(root, pr_patch_path(ref));
  if (!patch) return core_error_to_cli(patch.error());
  auto repo = repo_dir(root);
  if (!repo) return forward_error(std::move(repo));

  const std::string identity = patch_identity(*repo, *patch);
  if (auto landed = find_landed_merge(root, identity)) {
    if (pr.state == "open") {
      ignore_failure(update_pr(root, *turn,
                               [](LoadedEntity<Pr>& held) {
                                 held.record.state = "merged";
                                 held.record.ci = "pass";
                                 held.record.updated = now_timestamp();
                                 return PrChange::Write;
                               }),
                     "the patch is in either way; a pull request that cannot be marked changes "
                     "no answer");
    }
    if (json) {
      print_merge_record_json(*landed, jq);
    } else {
      write_stdout("already landed: " + landed->pr + "\n");
    }
    return {};
  }
  if (pr.state != "open") return cli_error("pr " + ref + ": already " + pr.state);
  if (auto refused = refuse_option_ref("base", pr.base); !refused) return refused;
  remove_dead_gate_scratch(*repo);

  // A kill in the middle ends the gate only once its scratch files are gone again; it is
  // declared before them so that it goes after them.
  const SignalDefer signals;
  auto scratch = make_scratch(*repo, *patch);
  if (!scratch) return forward_error(std::move(scratch));
  ScratchWorktree& wt = scratch->worktree;
  // From here on every return removes the worktree, its git entry and the patch file: the
  // owner's destructor does it on the early ones.
  auto added = wt.add(pr.base);
  if (!added) return forward_error(std::move(added));
  // A signal that came while git ran may have ended git too: its answer is not the patch's.
  if (SignalDefer::pending()) return cli_error("pr merge: interrupted");
  if (!added->success()) return Err<CliError>{git_failure("git worktree", added->err)};
  auto check = run_git(wt.dir(), {"apply", "--check", "--", scratch->patch_file});
  if (!check) return forward_error(std::move(check));
  if (SignalDefer::pending()) return cli_error("pr merge: interrupted");
  const std::string created = now_timestamp();

  MergeRecord record;
  // The record names the pull request by its own id, whatever its directory is called, so
  // that the record always reads back.
  record.pr = pr.id;
  record.created = created;
  if (check->success()) {
    wt.remove();
    // The record first: a pull request marked merged always has its record on disk, while a
    // record whose pull request could not be marked is finished by the next gate, which finds
    // the patch landed.
    record.applied = true;
    record.verdict = "pass";
    auto written = write_new_merge_record(root, record, "clean apply\npatch: " + identity + "\n");
    if (!written) return core_error_to_cli(written.error());
    auto merged = update_pr(root, *turn, [&](LoadedEntity<Pr>& held) {
      held.record.state = "merged";
      held.record.ci = "pass";
      held.record.updated = created;
      return PrChange::Write;
    });
    if (!merged) return core_error_to_cli(merged.error());
    return print_pr_after_change(root, *merged, json, jq, "merged " + ref + "\n");
  }

  const std::vector<std::string> conflicts = parse_apply_conflicts(check->err);
  const std::string files = join_file_names(conflicts);
  record.applied = false;
  record.verdict = "fail";
  const std::string head =
      conflicts.empty() ? std::string("patch does not apply\n") : "conflict: " + files + "\n";
  ignore_failure(write_new_merge_record(root, record, head + "patch: " + identity + "\n"),
                 "the refusal is the answer; a record that cannot be written does not change it");
  wt.remove();
  if (conflicts.empty()) return cli_error("merge conflict: patch does not apply");
  return cli_error(clip_line("merge conflict: " + files));
}

}  // namespace kelvo
