// `pr merge`: the stored patch is checked with `git apply --check` in a scratch worktree of
// its base; the outcome becomes a merge record, a clean one marks the pull request merged.
#include "workflow/light_gate.h"

#include "cli/output.h"
#include "core/clock.h"
#include "core/text.h"
#include "sys/replace_file.h"
#include "sys/signal_defer.h"
#include "sys/temp_name.h"
#include "workflow/git.h"
#include "workflow/left_behind.h"
#include "workflow/merge_record.h"
#include "workflow/pr_store.h"
#include "workflow/scratch.h"

namespace kelvo {

namespace {

// The pull request the gate works on, held under its lock from the read of its state to the
// gate's last write: a gate that waited here sees what the one before it did, as a gate run
// afterwards would, and a close or a CI verdict meanwhile waits for the gate's verdict, not
// lost under it.
struct HeldPr {
  PrLock turn;
  Pr pr;
};

Result<HeldPr, CliError> hold_pr(const fs::path& root, const std::string& ref, bool warn) {
  auto turn = PrLock::take(root, ref);
  if (!turn) return core_error_to_cli(turn.error());
  auto loaded = load_pr(root, ref);
  if (!loaded) return core_error_to_cli(loaded.error());
  if (warn && loaded->schema_warning) print_warning(*loaded->schema_warning);
  return HeldPr{std::move(turn).value(), std::move(loaded->record)};
}

// The patch, read once the pull request has been read as every reader reads it (its errors
// and its warning first). A stored patch never changes: it is the change's identity for good.
Result<std::string, CliError> read_patch(const fs::path& root, const std::string& ref) {
  auto held = hold_pr(root, ref, true);
  if (!held) return forward_error(std::move(held));
  auto patch = load_pr_patch(root, ref);
  if (!patch) return core_error_to_cli(patch.error());
  return std::move(patch).value();
}

// Marks the held pull request merged with a passing ci, updated at `when`.
CoreResult<Pr> mark_merged(const fs::path& root, const HeldPr& held, const std::string& when) {
  return update_pr(root, held.turn, [&](LoadedEntity<Pr>& loaded) {
    loaded.record.state = "merged";
    loaded.record.ci = "pass";
    loaded.record.updated = when;
    return PrChange::Write;
  });
}

// The outcome of a patch that has landed already: an open pull request is marked merged, and
// the answer names the record's pull request (which may be another with the same patch).
CliResult answer_landed(const fs::path& root, const HeldPr& held, const MergeRecord& landed,
                        const GateOutput& out) {
  if (held.pr.state == "open") {
    ignore_failure(mark_merged(root, held, now_timestamp()),
                   "the patch is in either way; a pull request that cannot be marked changes "
                   "no answer");
  }
  print_merge_outcome(landed, out, "already landed: " + landed.pr + "\n");
  return {};
}

// The run's scratch, owned by `scratch`: the worktree directory and the patch file, named by
// one number of the light gate's counter, the patch file already written. The patch file's
// path as git is given it.
Result<std::string, CliError> make_scratch(Scratch& scratch, const fs::path& repo,
                                           std::string_view patch) {
  std::string patch_file;
  auto made = try_fresh_numbers(TempKind::PrMerge, [&](uint64_t n, int attempt) {
    const fs::path file = light_gate_patch_path(n);
    if (auto written = write_new_file(file, patch); !written) return name_try(written.error());
    scratch.own(file);
    const fs::path wt = light_gate_worktree_path(n);
    if (try_new_dir(wt, attempt) == NameTry::Taken) {
      scratch.remove();
      return NameTry::Taken;
    }
    // A directory that cannot be made for another reason is left to git, which says why.
    scratch.own_worktree(repo, wt);
    patch_file = utf8_lossy(file.native());
    return NameTry::Made;
  });
  if (!made) return cli_error("tmp: io error");
  return patch_file;
}

// The worktree checked out at the base, then `git apply --check` of the patch in it: git's
// answer to the check.
Result<GitOutput, CliError> check_in_scratch(Scratch& scratch, const std::string& base,
                                             const std::string& patch_file) {
  auto added = scratch.add_worktree(base);
  if (!added) return forward_error(std::move(added));
  // A signal that came while git ran may have ended git too: its answer is not the patch's.
  if (SignalDefer::pending()) return cli_error("pr merge: interrupted");
  if (!added->success()) return Err<CliError>{git_failure("git worktree", added->err)};
  auto check = run_git(scratch.worktree(), {"apply", "--check", "--", patch_file});
  if (!check) return forward_error(std::move(check));
  if (SignalDefer::pending()) return cli_error("pr merge: interrupted");
  // A git that could not finish has judged nothing about the patch.
  if (!check->success() && git_out_of_memory(check->err)) {
    return Err<CliError>{git_failure("git apply", check->err)};
  }
  return check;
}

// The outcome of a clean check. The record first: a pull request marked merged always has its
// record on disk, while a record whose pull request could not be marked is finished by the
// next gate, which finds the patch landed.
CliResult record_clean(const fs::path& root, const HeldPr& held, MergeRecord record,
                       const std::string& identity, const std::string& ref, const GateOutput& out) {
  record.applied = true;
  record.verdict = "pass";
  auto written = write_new_merge_record(root, record, "clean apply\npatch: " + identity + "\n");
  if (!written) return core_error_to_cli(written.error());
  return after_write(merge_recorded(*written), [&]() -> CliResult {
    auto merged = mark_merged(root, held, record.created);
    if (!merged) return core_error_to_cli(merged.error());
    return print_pr_after_change(root, *merged, out.json, out.jq, "merged " + shown(ref) + "\n");
  });
}

// The outcome of a check that failed: a fail record naming the conflicting files.
CliResult record_conflict(const fs::path& root, MergeRecord record, const std::string& identity,
                          const std::string& git_err, Scratch& scratch) {
  const std::vector<std::string> conflicts = parse_apply_conflicts(git_err);
  const std::string files = join_file_names(conflicts);
  record.applied = false;
  record.verdict = "fail";
  const std::string head =
      conflicts.empty() ? std::string("patch does not apply\n") : "conflict: " + files + "\n";
  ignore_failure(write_new_merge_record(root, record, head + "patch: " + identity + "\n"),
                 "the refusal is the answer; a record that cannot be written does not change it");
  scratch.remove();
  if (conflicts.empty()) return cli_error("merge conflict: patch does not apply");
  return cli_error(clip_line("merge conflict: " + files));
}

CliResult gate(const fs::path& root, const std::string& ref, const GateOutput& out) {
  auto patch = read_patch(root, ref);
  if (!patch) return forward_error(std::move(patch));
  auto repo = repo_dir(root);
  if (!repo) return forward_error(std::move(repo));
  // Before the pull request is held: the sweep may end a gone run's pull request, under that
  // pull request's lock, taken after the ci turn, as a run takes them.
  sweep_gone_commands(root, *repo, Worktrees::Remove);

  auto named = patch_identity(*repo, *patch);
  if (!named) return forward_error(std::move(named));
  const std::string identity = std::move(named).value();
  // The change's turn, then the pull request under its lock, read again: what another gate of
  // the change did meanwhile is on disk by then. The turn comes first, as in the full gate.
  auto turn = take_landing_turn(root, identity);
  if (!turn) return core_error_to_cli(turn.error());
  // A signal held off below ends the process as its guard goes, before the turn would be given
  // back: the guard gives it back first.
  const ExitCleanup turn_back([&turn] { turn->give_back(); });
  auto held = hold_pr(root, ref, false);
  if (!held) return forward_error(std::move(held));
  const Pr& pr = held->pr;
  auto landed = find_landed_merge(root, identity);
  if (!landed) return core_error_to_cli(landed.error());
  if (*landed) return answer_landed(root, *held, **landed, out);
  if (pr.state != "open") return cli_error("pr " + ref + ": already " + pr.state);
  if (auto refused = refuse_option_ref("base", pr.base); !refused) return refused;

  // A kill in the middle ends the gate only once its scratch files are gone again; it is
  // declared before them so that it goes after them.
  const SignalDefer signals;
  // From here on every return removes the worktree, its git entry and the patch file: the
  // owner's destructor does it on the early ones.
  Scratch scratch;
  auto patch_file = make_scratch(scratch, *repo, *patch);
  if (!patch_file) return forward_error(std::move(patch_file));
  auto check = check_in_scratch(scratch, pr.base, *patch_file);
  if (!check) return forward_error(std::move(check));

  MergeRecord record;
  // The record names the pull request by its own id, whatever its directory is called, so
  // that the record always reads back.
  record.pr = pr.id;
  record.created = now_timestamp();
  if (!check->success()) return record_conflict(root, record, identity, check->err, scratch);
  scratch.remove();
  return record_clean(root, *held, std::move(record), identity, ref, out);
}

}  // namespace

CliResult cmd_pr_merge(const std::vector<std::string>& positional, const fs::path& root, bool json,
                       const std::optional<std::string>& jq) {
  if (positional.size() < 2) return usage_error("pr merge <id|number>");
  auto prs = load_prs(root);
  if (!prs) return forward_error(std::move(prs));
  auto resolved = resolve_pr_ref(root, positional[1], *prs);
  if (!resolved) return forward_error(std::move(resolved));
  return gate(root, *resolved, GateOutput{json, jq});
}

}  // namespace kelvo
