// The full gate's outcome on pull requests: which stored pull requests take it (only those tied
// to the gated patch), the id a payload is gated under, and the imported folder's own pr.md.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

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
  // named one still leaves it as it is, with the warning. The error of naming the stored
  // patch (patch_identity), which decides nothing.
  Result<std::string, CliError> gated_id(const std::string& id, bool tied_by_head) const;

  // Sets the stored pull request <id> to `state` and `ci` when it is tied to the patch (or
  // `tied_by_head`), else warns and leaves it; one not in the store is passed over. The first
  // word on a pull request stands. The error of a pull request that is there but could not
  // take it (set_pr_state), or of naming its stored patch.
  CliResult mark(const std::string& id, bool tied_by_head, std::string_view state,
                 std::string_view ci);

  // A pass told to the imported folder's own pr.md: through the store, under its lock, when
  // the folder is one of the store's own (mark's error then); else rewritten in place (a zip's
  // folder is gone by then, and is left so), a courtesy whose failure is passed over.
  CliResult mark_folder_merged(const fs::path& pr_md);

 private:
  // Whether the gated patch is the one stored with pull request <id>; the warning when not.
  Result<bool, CliError> own_patch(const std::string& id) const;

  const fs::path& root_;
  const fs::path& repo_;
  std::string_view patch_;
  std::string_view identity_;
  std::set<std::string> seen_;
};

}  // namespace kelvo
