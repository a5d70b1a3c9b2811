// What every pull-request verb shares: loading and numbering all pull requests, turning the
// user's reference into a directory name, the one way a stored pull request changes, the
// repository directory and the printable view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "core/entity.h"
#include "core/json_views.h"
#include "core/numbering.h"
#include "core/records.h"
#include "sys/dir_lock.h"

namespace kelvo {

namespace fs = std::filesystem;

// Every pull request under <root>/prs in (created, id) order. Directories without a regular
// pr.md are left out; the first pr.md (in listing order) that fails to load fails the whole
// load with the store's message. Older-schema warnings are printed in listing order. No prs/
// is an empty list; one that is there but cannot be opened is "prs: io error"; one that
// cannot be read to its end lists what was read before. `threads` overrides the worker count
// (0: the processor count, at most 8).
Result<std::vector<Pr>, CliError> load_prs(const fs::path& root, unsigned threads = 0);

// The number of each pull request of a list from load_prs, which is in the numbering order:
// its place in the list, from 1; an id that two directories share has the larger number in
// both places. The one numbering of pull requests.
std::vector<uint64_t> pr_list_numbers(const std::vector<Pr>& prs);

// The numbers of pr_list_numbers by id.
NumberMap pr_numbers(const std::vector<Pr>& prs);

// The pull request a number names in a list from load_prs: the one at that place, from 1, as
// pr_list_numbers numbers them; none for 0 or a number past the list.
const Pr* pr_at_number(const std::vector<Pr>& prs, uint64_t number);

// The directory name under prs/ that the user's text names: the clipped text itself when
// prs/<text>/pr.md is a regular file, else the id of the n-th pull request for a number n
// ("+" and leading zeros allowed). A text that is not a single path component ("/" inside,
// "." or "..") is never taken as a directory name.
Result<std::string, CliError> resolve_pr_ref(const fs::path& root, std::string_view text,
                                             const std::vector<Pr>& prs);

// The lock of one pull request, prs/<ref>, held from the read of its pr.md to the write that
// follows, so that commands changing one pull request at once all land. A process holds one
// at a time: a second take of the same pull request's lock would wait for the first.
class PrLock {
 public:
  // Waits for the lock; the store's Io error when it cannot be had. A missing directory gives
  // a lock that holds nothing, and the read under it reports what is missing.
  static CoreResult<PrLock> take(const fs::path& root, std::string_view ref);
  const std::string& ref() const { return ref_; }

 private:
  PrLock(DirLock lock, std::string ref) : lock_(std::move(lock)), ref_(std::move(ref)) {}
  DirLock lock_;
  std::string ref_;
};

// What an edit wants done with the record it was given.
enum class PrChange { Write, Keep };
// Changes the record read (its body and warnings beside it) and says whether to write it.
using PrEdit = std::function<PrChange(LoadedEntity<Pr>&)>;

// The one way a stored pr.md changes: under the pull request's lock, prs/<ref>/pr.md is read
// with its body, handed to `edit`, and written back atomically with that body unless the edit
// keeps it. The record as written, or as read when kept; the store's error of the lock, the
// read or the write (the edit is called only once the read succeeded). The first form takes
// the lock and gives it back; the second runs under one the caller holds across more work.
CoreResult<Pr> update_pr(const fs::path& root, std::string_view ref, const PrEdit& edit);
CoreResult<Pr> update_pr(const fs::path& root, const PrLock& held, const PrEdit& edit);

// Whether a stored pull request may take a change, asked with the record as stored under its
// lock; its error ends the change with nothing written.
using PrMayChange = std::function<Result<bool, CliError>(const Pr&)>;

// Sets state, ci and updated (now) of the stored pull request <id> through update_pr, when
// `may_change` (none: always) says so. One that is missing, or whose pr.md does not parse, is
// passed over: there is no pull request there to take the verdict. One that is there but could
// not be locked, read or written (no descriptors left, a full disk) is the store's error, and
// so is an error of `may_change`: a verdict that did not reach its pull request is not kept
// quiet.
CliResult set_pr_state(const fs::path& root, std::string_view id, std::string_view state,
                       std::string_view ci, const PrMayChange& may_change = {});

// One stored pull request, prs/<ref>/pr.md, with its body and warnings; the store's error.
CoreResult<LoadedEntity<Pr>> load_pr(const fs::path& root, std::string_view ref);

// The patch stored with pull request <ref>, prs/<ref>/patch.diff, through the store's capped,
// contained read; the store's error.
CoreResult<std::string> load_pr_patch(const fs::path& root, std::string_view ref);

// Whether the store holds pull request <ref>: prs/<ref>/pr.md is a regular file, links
// followed.
bool pr_stored(const fs::path& root, std::string_view ref);

// Writes a new pull request, prs/<pr.id>/ with its patch.diff and its pr.md (the record with
// `body`): every verb takes a directory with a pr.md for a whole pull request, so the directory
// appears with its patch already in it, or not at all. The store's error.
CoreResult<void> write_new_pr(const fs::path& root, const Pr& pr, std::string_view body,
                              std::string_view patch);

// The first open pull request under <root>/prs (listing order) whose head is `branch`; one
// whose pr.md is missing or does not parse is passed over. No prs/ holds none; a prs/ that is
// there but cannot be listed, or a pr.md that cannot be read (no descriptors left, a failing
// device), is the store's Io error, since the one looked for may be among them.
CoreResult<std::optional<Pr>> find_open_pr_by_head(const fs::path& root, std::string_view branch);

// The directory git runs in for pull requests: the parent of the data root.
Result<fs::path, CliError> repo_dir(const fs::path& root);

PrView pr_view_with_checks(const Pr& pr, uint64_t number);

// After a change: loads the list again (its failure is the command's), then prints `text`, or
// with `json` the view of `written` with its number in the fresh list.
CliResult print_pr_after_change(const fs::path& root, const Pr& written, bool json,
                                const std::optional<std::string>& jq, std::string_view text);

}  // namespace kelvo
