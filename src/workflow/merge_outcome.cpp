// Which pull requests take a gate's outcome, and the rewrite of an imported folder's pr.md.
#include "workflow/merge_outcome.h"

#include <optional>
#include <system_error>

#include "cli/output.h"
#include "core/clock.h"
#include "core/front_matter_writer.h"
#include "core/id_gen.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "sys/replace_file.h"
#include "workflow/git.h"
#include "workflow/pr_store.h"

namespace kelvo {

namespace {

// How the patch stored with pull request <id> compares with a gated patch and its identity:
// the same identity, another one, or none stored (or none the store would read: over the cap,
// leading out of it).
enum class StoredPatch { Same, Differs, Missing };

Result<StoredPatch, CliError> compare_stored_patch(const fs::path& root, const fs::path& repo,
                                                   std::string_view id, std::string_view patch,
                                                   std::string_view identity) {
  auto stored = load_pr_patch(root, id);
  if (!stored) {
    // A patch that is there but could not be read compares with nothing: judged missing, the
    // pull request would be taken for another one's.
    if (stored.error().kind == CoreErrorKind::Io) return core_error_to_cli(stored.error());
    return StoredPatch::Missing;
  }
  if (*stored == patch) return StoredPatch::Same;
  auto stored_identity = patch_identity(repo, *stored);
  if (!stored_identity) return forward_error(std::move(stored_identity));
  return *stored_identity == identity ? StoredPatch::Same : StoredPatch::Differs;
}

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

// Marks the pull request of an imported folder merged with a passing ci, in its own pr.md.
CliResult mark_folder_pr_merged(const fs::path& pr_md) {
  // The import refused a link here; one put in its place since is refused all the same.
  auto bytes = read_file_capped(pr_md, kEntityCap, {.no_follow = true});
  if (!bytes || !is_utf8(*bytes)) return cli_error("pr.md: io error");
  auto parsed = parse_pr_text(*bytes, "pr.md");
  if (!parsed) return core_error_to_cli(parsed.error());
  Pr pr = std::move(parsed->record);
  pr.state = "merged";
  pr.ci = "pass";
  pr.updated = now_timestamp();
  auto yaml = pr_front_matter(pr);
  if (!yaml) return cli_error("pr.md: io error");
  const std::string text = entity_file_text(*yaml, parsed->body);
  fs::path tmp = pr_md;
  tmp.replace_extension("tmp");
  // The folder came from outside: whatever lies at pr.tmp, a planted link included, is
  // replaced, never written through.
  if (replace_file(pr_md, tmp, text, {.reclaim_temp = true}) != ReplaceOutcome::Replaced) {
    return cli_error("pr.md: io error");
  }
  return {};
}

}  // namespace

Result<std::string, CliError> PrMarker::gated_id(const std::string& id, bool tied_by_head) const {
  if (tied_by_head || !pr_stored(root_, id)) return id;
  auto stored = compare_stored_patch(root_, repo_, id, patch_, identity_);
  if (!stored) return forward_error(std::move(stored));
  if (*stored == StoredPatch::Same) return id;
  return new_id();
}

CliResult PrMarker::mark(const std::string& id, bool tied_by_head, std::string_view state,
                         std::string_view ci) {
  // The first word on a pull request stands: it is not judged, or warned about, twice.
  if (!seen_.insert(id).second) return {};
  // Judged on the record as it is under the pull request's lock, so that what is written is
  // what was judged. Not in the store: there is nothing to change.
  return set_pr_state(root_, id, state, ci, [&](const Pr& stored) -> Result<bool, CliError> {
    if (tied_by_head) return true;
    // Already so: nothing would change but its time, and there is nothing to warn about.
    if (stored.state == state && stored.ci == ci) return false;
    return own_patch(id);
  });
}

CliResult PrMarker::mark_folder_merged(const fs::path& pr_md) {
  if (auto stored = stored_pr_dir(root_, pr_md)) return mark(*stored, true, "merged", "pass");
  ignore_failure(mark_folder_pr_merged(pr_md),
                 "the folder's copy is a courtesy to its sender; the record says what landed");
  return {};
}

Result<bool, CliError> PrMarker::own_patch(const std::string& id) const {
  auto stored = compare_stored_patch(root_, repo_, id, patch_, identity_);
  if (!stored) return forward_error(std::move(stored));
  switch (*stored) {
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

}  // namespace kelvo
