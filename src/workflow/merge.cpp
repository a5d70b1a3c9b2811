// kelvo merge: a pull request imported from a folder, a zip file or a branch is guarded,
// applied, CI-gated and committed in a scratch worktree at its base; the outcome becomes a
// merge record and the pull request's state. The user's checkout, index and branches are
// never touched, and nothing the run makes outside the store outlives it.
#include "workflow/merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "cli/args.h"
#include "cli/output.h"
#include "core/clock.h"
#include "core/id_gen.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/file_type.h"
#include "sys/replace_file.h"
#include "sys/signal_defer.h"
#include "workflow/git.h"
#include "workflow/merge_gate.h"
#include "workflow/merge_import.h"
#include "workflow/merge_scratch.h"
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

  // A detached checkout of the commit `base` at a fresh scratch name. The names can be guessed, so
  // one that something already holds is passed over, never used.
  CliResult add_worktree(const fs::path& repo, std::string_view base) {
    remove_dead_gate_scratch(repo);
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

// A merge record that could not be written, named by the directory that holds the records.
std::string record_failure(CoreError error) {
  error.label = "merges";
  return error.message();
}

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

// The stored pull requests that take a run's outcome. One is changed only when it is tied to
// the gated patch: its own stored patch has the same identity, or the store holds it open for
// the branch that was gated. Any other id is the payload's word alone, and a payload could
// name any pull request; that one is left as it is, and the run says so.
class PrMarker {
 public:
  PrMarker(const fs::path& root, const fs::path& repo, std::string_view patch,
           std::string_view identity)
      : root_(root), repo_(repo), patch_(patch), identity_(identity) {}

  // The id the payload is gated under: the one it names, unless that is a stored pull request
  // the patch is not tied to. Then the payload is a pull request of its own, under a fresh id,
  // so that neither the answer nor the record names one the run did not gate; marking the
  // named one still leaves it as it is, with the warning.
  std::string gated_id(const std::string& id, bool tied_by_head) const {
    if (tied_by_head || !is_regular_following_links(root_ / pr_file_path(id))) return id;
    if (compare_stored_patch(root_, repo_, id, patch_, identity_) == StoredPatch::Same) return id;
    return new_id();
  }

  void mark(const std::string& id, bool tied_by_head, std::string_view state, std::string_view ci) {
    // The first word on a pull request stands: it is not judged, or warned about, twice.
    if (!seen_.insert(id).second) return;
    // Judged on the record as it is under the pull request's lock, so that what is written is
    // what was judged. Not in the store: there is nothing to change.
    set_pr_state(root_, id, state, ci, [&](const Pr& stored) {
      if (tied_by_head) return true;
      // Already so: nothing would change but its time, and there is nothing to warn about.
      if (stored.state == state && stored.ci == ci) return false;
      return own_patch(id);
    });
  }

 private:
  // Whether the gated patch is the one stored with pull request <id>; the warning when not.
  bool own_patch(const std::string& id) const {
    switch (compare_stored_patch(root_, repo_, id, patch_, identity_)) {
      case StoredPatch::Same:
        return true;
      case StoredPatch::Differs:
        print_warning("pr " + id + ": patch differs from the stored one; left unchanged");
        return false;
      case StoredPatch::Missing:
        print_warning("pr " + id + ": no stored patch to compare; left unchanged");
        return false;
    }
    return false;
  }

  const fs::path& root_;
  const fs::path& repo_;
  std::string_view patch_;
  std::string_view identity_;
  std::set<std::string> seen_;
};

// The directory under prs/ whose pr.md `pr_md` is, when the imported folder is one of the
// store's own, however the argument spelled its path.
std::optional<std::string> stored_pr_dir(const fs::path& root, const fs::path& pr_md) {
  std::error_code ec;
  const fs::path folder = fs::canonical(pr_md.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path prs = fs::canonical(root / "prs", ec);
  if (ec || folder.parent_path() != prs) return std::nullopt;
  return folder.filename().string();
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
  PrMarker marker(root, repo, pr.patch, identity);
  // Decided before anything is written: the record, the answer and the commit all name it. The
  // outcome goes to the pull request the payload named, which takes it only when tied to it.
  const std::string named_id = pr.id;
  pr.id = marker.gated_id(pr.id, pr.id_from_store_head);
  // A pull request found by the head is tied to the patch only when the head is the branch
  // the patch was made from; a folder's head is its own word.
  const bool head_is_branch = pr.source == ImportSource::Branch;

  if (auto landed = find_landed_merge(root, identity)) {
    scratch.remove();
    marker.mark(named_id, pr.id_from_store_head, "merged", "pass");
    marker.mark(landed->pr, false, "merged", "pass");
    if (pr.head) {
      if (auto open = find_open_pr_by_head(root, *pr.head)) {
        marker.mark(open->id, head_is_branch, "merged", "pass");
      }
    }
    print_outcome(*landed, json, jq, "already landed: " + landed->pr + "\n");
    return {};
  }

  auto base_check = run_git(
      repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", pr.base + "^{commit}"});
  if (!base_check) return forward_error(std::move(base_check));
  if (interrupted()) return interrupted_error();
  // The scratch worktree is checked out at the commit found here, by its id: the name may move
  // meanwhile, and an id never reads as an option.
  const std::string base_commit(trim_unicode(utf8_lossy(base_check->out)));
  if (!base_check->success() || !is_commit_id(base_commit)) {
    return cli_error("base " + pr.base + ": not found");
  }
  auto gate_env = gate_step_env(root);
  if (!gate_env) return forward_error(std::move(gate_env));
  if (auto added = scratch.add_worktree(repo, base_commit); !added || interrupted()) {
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
  // A refusal stays the answer when its record cannot be written, but it is not kept quiet.
  auto write_fail_record = [&](const std::string& body) {
    if (auto written = write_new_merge_record(root, record, body); !written) {
      print_warning(record_failure(written.error()) + "; the fail record is not written");
    }
  };
  auto conflict = [&](const std::vector<std::string>& files) -> CliResult {
    write_fail_record(
        conflict_report(repo, worktree, pr.base, report_head, pr.patch, files, identity));
    scratch.remove();
    if (files.empty()) return cli_error("merge conflict: patch does not apply");
    return cli_error(clip_line("merge conflict: " + join_file_names(files)));
  };

  const std::vector<std::string> deleted =
      existing_store_paths(store_deletions_in_patch(pr.patch), worktree, kGuardLimit);
  if (!deleted.empty()) return conflict(deleted);
  auto check = run_git(worktree, {"apply", "--check", "--", scratch.patch_text()});
  if (!check) return forward_error(std::move(check));
  if (interrupted()) return interrupted_error();
  if (!check->success()) return conflict(parse_apply_conflicts(check->err));
  auto applied = run_git(worktree, {"apply", "--", scratch.patch_text()});
  scratch.drop_patch();
  if (!applied) return forward_error(std::move(applied));
  if (interrupted()) return interrupted_error();
  if (!applied->success()) return Err<CliError>{git_failure("git apply", applied->err)};

  // The guard above reads the patch as text, and git reads more into a patch than that (other
  // prefixes, quoted names, renames, type changes, any number of sections): what counts is
  // what the worktree holds. Every file the store holds at the base must still be there after
  // the apply, and again before the commit, since the steps run the patch's own code there.
  auto store_dir = store_dir_in_repo(repo);
  if (!store_dir) return forward_error(std::move(store_dir));
  auto store_guard = [&]() -> std::optional<CliResult> {
    auto lost = lost_store_files(worktree, base_commit, *store_dir, kGuardLimit);
    if (!lost) return forward_error(std::move(lost));
    if (interrupted()) return interrupted_error();
    if (lost->empty()) return std::nullopt;
    // The report shows the base versions of the files, which the worktree no longer holds.
    ignore_failure(
        run_git(worktree, {"-c", "core.hooksPath=/dev/null", "reset", "-q", "--hard", base_commit}),
        "the refusal stands; only the report's base excerpts would be missing");
    if (interrupted()) return interrupted_error();
    return conflict(*lost);
  };
  if (auto refused = store_guard()) return std::move(*refused);

  const std::optional<std::string> failed = run_gate_steps(root, worktree, *gate_env);
  if (interrupted()) return interrupted_error();
  if (failed) {
    write_fail_record("failed at " + *failed + ".\npatch: " + identity + "\n");
    marker.mark(named_id, pr.id_from_store_head, "open", "fail");
    scratch.remove();
    return cli_error(clip_line("ci fail: " + *failed));
  }
  if (auto refused = store_guard()) return std::move(*refused);
  auto commit = scratch_commit(worktree, pr.id);
  if (interrupted()) return interrupted_error();
  if (!commit) return forward_error(std::move(commit));

  scratch.remove();
  record.verdict = "pass";
  record.applied = true;
  // The record is the one place that names the commit: without it the run has not landed
  // anything anyone can find, so nothing is marked and the commit is named here instead.
  if (auto written = write_new_merge_record(
          root, record, "applied: " + *commit + "\npatch: " + identity + "\npass.\n");
      !written) {
    return cli_error(record_failure(written.error()) + "; merged commit " + *commit +
                     " is not recorded");
  }
  marker.mark(named_id, pr.id_from_store_head, "merged", "pass");
  if (pr.head) {
    auto open = find_open_pr_by_head(root, *pr.head);
    if (open && open->id != pr.id) marker.mark(open->id, head_is_branch, "merged", "pass");
  }
  // Any other folder carries the news itself, unless its pr.md names a pull request the run did
  // not gate. A folder of the store's own is changed through the store, under its lock (the
  // gated pull request's was updated above). A zip's folder is gone by now, so its pr.md is not
  // rewritten.
  if (pr.pr_file && pr.id == named_id) {
    if (auto stored = stored_pr_dir(root, *pr.pr_file)) {
      marker.mark(*stored, true, "merged", "pass");
    } else {
      ignore_failure(mark_folder_pr_merged(*pr.pr_file),
                     "the folder's copy is a courtesy to its sender; the record says what landed");
    }
  }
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
