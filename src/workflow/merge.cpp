// kelvo merge: a pull request imported from a folder, a zip file or a branch is guarded,
// applied, CI-gated and committed in a scratch worktree at its base; the outcome becomes a
// merge record and the pull request's state. The user's checkout, index and branches are
// never touched, and nothing the run makes outside the store outlives it.
//
// The run goes by phase: import (merge_import.h), identify, apply in scratch, guard, run the
// steps, commit, record. Each phase either passes the run on, ends it with an outcome (already
// landed, a conflict, a CI failure, a pass), or fails it with an error.
#include "workflow/merge.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "cli/args.h"
#include "cli/output.h"
#include "core/clock.h"
#include "core/text.h"
#include "sys/signal_defer.h"
#include "workflow/ci_step.h"
#include "workflow/git.h"
#include "workflow/left_behind.h"
#include "workflow/merge_gate.h"
#include "workflow/merge_import.h"
#include "workflow/merge_outcome.h"
#include "workflow/merge_record.h"
#include "workflow/pr_store.h"
#include "workflow/scratch.h"

namespace kelvo {

namespace {

constexpr size_t kGuardLimit = 8;

// A signal that came while a child ran may have ended the child too: its answer is not the
// patch's, so the run ends without a record and the guard then ends the process.
bool interrupted() { return SignalDefer::pending(); }

Err<CliError> interrupted_error() { return cli_error("merge: interrupted"); }

bool is_commit_id(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Where the store lies in the repository, from its top: ".brelt", or "<sub>/.brelt" when the
// command runs in a subdirectory of the repository.
Result<std::string, CliError> store_dir_in_repo(const fs::path& repo) {
  auto prefix = run_git(repo, {"rev-parse", "--show-prefix"});
  if (!prefix) return forward_error(std::move(prefix));
  if (!prefix->success()) return Err<CliError>{git_failure("git rev-parse", prefix->err)};
  std::string dir = std::move(prefix->out);
  if (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return dir + ".brelt";
}

// What a phase that judges the patch holds against it: the files it is refused for (a
// conflict; no file at all when the patch does not apply).
struct Conflict {
  std::vector<std::string> files;
};
using Judged = Result<std::optional<Conflict>, CliError>;

// One run of the gate over an imported payload. The phases are its members, called in order
// by run_merge; what a phase finds that a later one needs is kept here.
class GateRun {
 public:
  GateRun(const fs::path& root, const fs::path& repo, PrImport pr, std::string identity)
      : root_(root),
        repo_(repo),
        pr_(std::move(pr)),
        identity_(std::move(identity)),
        marker_(root_, repo_, pr_.patch, identity_),
        named_id_(pr_.id) {}

  const std::string& identity() const { return identity_; }

  // Identify, first half: the id the payload is gated under, decided before anything is
  // written: the record, the answer and the commit all name it. The outcome goes to the pull
  // request the payload named, which takes it only when tied to it.
  CliResult gate_under_id() {
    auto id = marker_.gated_id(pr_.id, pr_.id_from_store_head);
    if (!id) return forward_error(std::move(id));
    gated_id_ = std::move(id).value();
    return {};
  }

  // Identify, second half: the record of the patch's landing, when it has landed already; the
  // store's error when the records cannot be read, which may hide it.
  CoreResult<std::optional<MergeRecord>> landed() const {
    return find_landed_merge(root_, identity_);
  }

  // The outcome of a patch that has landed already: no record, the pull requests marked.
  CliResult answer_landed(const MergeRecord& landed, const GateOutput& out);

  // Apply in scratch, first half: the base resolved to a commit, the scratch worktree checked
  // out at it, the patch file beside it; the run's timestamp.
  CliResult open_scratch();

  // Apply in scratch, second half: the guard against deleting store files the patch names,
  // `git apply --check`, then `git apply`.
  Judged apply();

  // Guard: every file the store holds at the base is still there as committed.
  Judged guard();

  // Run the steps: the name of the first step that fails, none when all pass.
  Result<std::optional<std::string>, CliError> run_steps();

  // Commit: the scratch commit's id.
  Result<std::string, CliError> commit();

  // Record: the outcome of a pass, its record and the pull requests marked merged.
  CliResult record_pass(const std::string& commit, const GateOutput& out);

  // The outcome of a conflict: a fail record with the conflict report.
  Err<CliError> refuse(const Conflict& conflict);

  // The outcome of a failing step: a fail record, the pull request open with ci "fail".
  Err<CliError> fail_ci(const std::string& step);

 private:
  // A refusal stays the answer when its record cannot be written, but it is not kept quiet.
  void write_fail_record(const std::string& body);
  // Marks merged the pull request the store holds open for the gated head, when there is
  // one, unless it is the gated one itself and `unless_gated` says so.
  CliResult mark_open_for_head(bool unless_gated);

  const fs::path& root_;
  const fs::path& repo_;
  PrImport pr_;  // owns the zip extraction; its scratch takes the worktree and patch file too
  const std::string identity_;
  PrMarker marker_;
  const std::string named_id_;  // the id the payload named
  std::string gated_id_;        // the id the payload is gated under
  std::string base_commit_;
  StepEnv step_env_;
  fs::path patch_path_;
  std::string patch_file_;  // the same as git is given it
  std::string store_dir_;   // the store's path from the top of the repository
  MergeRecord record_;
};

CliResult GateRun::mark_open_for_head(bool unless_gated) {
  if (!pr_.head) return {};
  // A pull request found by the head is tied to the patch only when the head is the branch
  // the patch was made from; a folder's head is its own word.
  const bool head_is_branch = pr_.source == ImportSource::Branch;
  auto open = find_open_pr_by_head(root_, *pr_.head);
  if (!open) return core_error_to_cli(open.error());
  if (!*open || (unless_gated && (*open)->id == gated_id_)) return {};
  return marker_.mark((*open)->id, head_is_branch, "merged", "pass");
}

CliResult GateRun::answer_landed(const MergeRecord& landed, const GateOutput& out) {
  pr_.scratch.remove();
  // The patch is in either way: a pull request that cannot be marked changes no answer, and
  // the next gate of the change marks it.
  ignore_failure(marker_.mark(named_id_, pr_.id_from_store_head, "merged", "pass"),
                 "the patch is in either way");
  ignore_failure(marker_.mark(landed.pr, false, "merged", "pass"), "the patch is in either way");
  ignore_failure(mark_open_for_head(false), "the patch is in either way");
  print_merge_outcome(landed, out, "already landed: " + landed.pr + "\n");
  return {};
}

CliResult GateRun::open_scratch() {
  auto base_check = run_git(
      repo_, {"rev-parse", "--verify", "--quiet", "--end-of-options", pr_.base + "^{commit}"});
  if (!base_check) return forward_error(std::move(base_check));
  if (interrupted()) return interrupted_error();
  // The scratch worktree is checked out at the commit found here, by its id: the name may move
  // meanwhile, and an id never reads as an option.
  base_commit_ = std::string(trim_unicode(utf8_lossy(base_check->out)));
  auto resolved = ref_resolved(*base_check);
  if (!resolved) return forward_error(std::move(resolved));
  if (!*resolved || !is_commit_id(base_commit_))
    return cli_error("base " + pr_.base + ": not found");
  auto env = gate_step_env(root_);
  if (!env) return forward_error(std::move(env));
  step_env_ = std::move(env).value();

  Scratch& scratch = pr_.scratch;
  sweep_gone_commands(root_, repo_, Worktrees::Remove);
  const auto merge_name = [](std::string_view tag) {
    return [tag](uint64_t n) { return merge_scratch_path(tag, n); };
  };
  if (!scratch.make_worktree_dir(repo_, TempKind::MergeGate, merge_name("wt"))) {
    return cli_error("tmp: io error");
  }
  auto added = scratch.add_worktree(base_commit_);
  if (interrupted()) return interrupted_error();
  if (!added) return forward_error(std::move(added));
  if (!added->success()) return Err<CliError>{git_failure("git worktree", added->err)};
  auto file = scratch.make_file(TempKind::MergeGate, merge_name("patch.diff"), pr_.patch);
  if (!file) return cli_error("tmp: io error");
  patch_path_ = std::move(file).value();
  patch_file_ = utf8_lossy(patch_path_.native());

  record_.pr = gated_id_;
  record_.created = now_timestamp();
  record_.verdict = "fail";
  return {};
}

Judged GateRun::apply() {
  const fs::path& worktree = pr_.scratch.worktree();
  const std::vector<std::string> deleted =
      existing_store_paths(store_deletions_in_patch(pr_.patch), worktree, kGuardLimit);
  if (!deleted.empty()) return std::optional<Conflict>(Conflict{deleted});
  auto check = run_git(worktree, {"apply", "--check", "--", patch_file_});
  if (!check) return forward_error(std::move(check));
  if (interrupted()) return interrupted_error();
  if (!check->success()) {
    // A git that could not finish has judged nothing about the patch.
    if (git_out_of_memory(check->err)) return Err<CliError>{git_failure("git apply", check->err)};
    return std::optional<Conflict>(Conflict{parse_apply_conflicts(check->err)});
  }
  auto applied = run_git(worktree, {"apply", "--", patch_file_});
  pr_.scratch.remove_now(patch_path_);
  if (!applied) return forward_error(std::move(applied));
  if (interrupted()) return interrupted_error();
  if (!applied->success()) return Err<CliError>{git_failure("git apply", applied->err)};
  return std::optional<Conflict>();
}

// The guard before it reads the patch as text, and git reads more into a patch than that (other
// prefixes, quoted names, renames, type changes, any number of sections): what counts is what
// the worktree holds. Every file the store holds at the base must still be there after the
// apply, and again before the commit, since the steps run the patch's own code there.
Judged GateRun::guard() {
  if (store_dir_.empty()) {
    auto dir = store_dir_in_repo(repo_);
    if (!dir) return forward_error(std::move(dir));
    store_dir_ = std::move(dir).value();
  }
  const fs::path& worktree = pr_.scratch.worktree();
  auto lost = lost_store_files(worktree, base_commit_, store_dir_, kGuardLimit);
  if (!lost) return forward_error(std::move(lost));
  if (interrupted()) return interrupted_error();
  if (lost->empty()) return std::optional<Conflict>();
  // The report shows the base versions of the files, which the worktree no longer holds.
  ignore_failure(
      run_git(worktree, {"-c", "core.hooksPath=/dev/null", "reset", "-q", "--hard", base_commit_}),
      "the refusal stands; only the report's base excerpts would be missing");
  if (interrupted()) return interrupted_error();
  return std::optional<Conflict>(Conflict{std::move(lost).value()});
}

Result<std::optional<std::string>, CliError> GateRun::run_steps() {
  auto failed = run_gate_steps(root_, pr_.scratch.worktree(), step_env_);
  if (interrupted()) return interrupted_error();
  return failed;
}

Result<std::string, CliError> GateRun::commit() {
  auto commit = scratch_commit(pr_.scratch.worktree(), gated_id_);
  if (interrupted()) return interrupted_error();
  return commit;
}

void GateRun::write_fail_record(const std::string& body) {
  if (auto written = write_new_merge_record(root_, record_, body); !written) {
    print_warning(merge_record_failure(written.error()) + "; the fail record is not written");
  }
}

Err<CliError> GateRun::refuse(const Conflict& conflict) {
  const std::optional<std::string> report_head =
      pr_.source == ImportSource::Branch ? pr_.head : std::nullopt;
  auto report = conflict_report(repo_, pr_.scratch.worktree(), pr_.base, report_head, pr_.patch,
                                conflict.files, identity_);
  if (!report) {
    pr_.scratch.remove();
    return forward_error(std::move(report));
  }
  write_fail_record(*report);
  pr_.scratch.remove();
  if (conflict.files.empty()) return cli_error("merge conflict: patch does not apply");
  return cli_error(clip_line("merge conflict: " + join_file_names(conflict.files)));
}

Err<CliError> GateRun::fail_ci(const std::string& step) {
  write_fail_record("failed at " + step + ".\npatch: " + identity_ + "\n");
  ignore_failure(marker_.mark(named_id_, pr_.id_from_store_head, "open", "fail"),
                 "the refusal is the answer, and its record says why");
  pr_.scratch.remove();
  return cli_error(clip_line("ci fail: " + step));
}

CliResult GateRun::record_pass(const std::string& commit, const GateOutput& out) {
  pr_.scratch.remove();
  record_.verdict = "pass";
  record_.applied = true;
  // The record is the one place that names the commit: without it the run has not landed
  // anything anyone can find, so nothing is marked and the commit is named here instead.
  auto written = write_new_merge_record(
      root_, record_, "applied: " + commit + "\npatch: " + identity_ + "\npass.\n");
  if (!written) {
    return cli_error(merge_record_failure(written.error()) + "; merged commit " + commit +
                     " is not recorded");
  }
  // The change has landed: a pull request that could not be marked says so, and the next gate
  // of the change, which finds it landed, marks it.
  return after_write(merge_recorded(*written), [&]() -> CliResult {
    // Every pull request that takes the pass is marked, whatever became of the one before.
    CliResult marked = marker_.mark(named_id_, pr_.id_from_store_head, "merged", "pass");
    CliResult head = mark_open_for_head(true);
    if (marked && !head) marked = std::move(head);
    // Any other folder carries the news itself, unless its pr.md names a pull request the run
    // did not gate (the gated pull request's record was updated above).
    if (pr_.pr_file && gated_id_ == named_id_) {
      CliResult folder = marker_.mark_folder_merged(*pr_.pr_file);
      if (marked && !folder) marked = std::move(folder);
    }
    if (!marked) return marked;
    print_merge_outcome(record_, out, "merged " + gated_id_ + "\n");
    return {};
  });
}

// A judging phase's result as the run's: its failure, the conflict outcome, or nothing (the
// run goes on).
std::optional<CliResult> ended_by(GateRun& gate, Judged judged) {
  if (!judged) return CliResult(forward_error(std::move(judged)));
  if (*judged) return CliResult(gate.refuse(**judged));
  return std::nullopt;
}

CliResult run_merge(const std::string& arg, const std::optional<std::string>& base_flag,
                    const fs::path& root, const GateOutput& out) {
  auto repo = repo_dir(root);
  if (!repo) return forward_error(std::move(repo));
  // A kill in the middle ends the run only once its scratch resources are gone: the guard
  // outlives their owner.
  const SignalDefer signals;
  auto imported = import_pr(arg, base_flag, root, *repo);
  if (!imported) return forward_error(std::move(imported));
  auto identity = patch_identity(*repo, imported->patch);
  if (interrupted()) return interrupted_error();
  if (!identity) return forward_error(std::move(identity));
  GateRun gate(root, *repo, std::move(imported).value(), std::move(identity).value());
  if (auto under = gate.gate_under_id(); !under) return under;
  if (interrupted()) return interrupted_error();
  // Held to the end of the run, after every outcome's record and marks: another gate of the
  // change that waits here then finds what this one did.
  auto turn = take_landing_turn(root, gate.identity());
  if (!turn) return core_error_to_cli(turn.error());
  // Told to stop while it waited for its turn: it has written nothing yet.
  if (interrupted()) return interrupted_error();
  auto landed = gate.landed();
  if (!landed) return core_error_to_cli(landed.error());
  if (*landed) return gate.answer_landed(**landed, out);

  if (auto opened = gate.open_scratch(); !opened) return opened;
  if (auto end = ended_by(gate, gate.apply())) return std::move(*end);
  if (auto end = ended_by(gate, gate.guard())) return std::move(*end);
  auto failed = gate.run_steps();
  if (!failed) return forward_error(std::move(failed));
  if (*failed) return gate.fail_ci(**failed);
  if (auto end = ended_by(gate, gate.guard())) return std::move(*end);
  auto commit = gate.commit();
  if (!commit) return forward_error(std::move(commit));
  return gate.record_pass(*commit, out);
}

}  // namespace

CliResult cmd_merge(const Args& args, const fs::path& root, const std::string& source) {
  return run_merge(source, args_value(args, "base"), root,
                   GateOutput{args_flag(args, "json"), args_value(args, "jq")});
}

}  // namespace kelvo
