// Which git revision a release install uses, and what the project's install.sh is told.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// 1 to 64 ASCII letters or digits: a commit id as `release create` records it.
bool is_well_formed_sha(std::string_view sha);

struct ReleasePin {
  std::optional<std::string> revision;  // nothing: the current checkout
  std::string label;                    // how a dry run names the checkout
  std::string script_value;             // KELVO_RELEASE_SHA for install.sh
};

// The recorded sha when git accepts it, else the version when git accepts that, else the
// current checkout. `git_accepts` is asked about the version first, then about the sha.
ReleasePin release_pin(std::string_view version, const std::optional<std::string>& sha,
                       const std::function<bool(std::string_view)>& git_accepts);

}  // namespace kelvo
