// The pin of a release install: recorded commit, else the version's revision, else nothing.
#include "workflow/release_pin.h"

namespace kelvo {

bool is_well_formed_sha(std::string_view sha) {
  if (sha.empty() || sha.size() > 64) return false;
  for (char c : sha) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

ReleasePin release_pin(std::string_view version, const std::optional<std::string>& sha,
                       const std::function<bool(std::string_view)>& git_accepts) {
  const std::optional<std::string> recorded = sha && is_well_formed_sha(*sha) ? sha : std::nullopt;
  const bool version_known = git_accepts(version);
  const bool sha_known = recorded && git_accepts(*recorded);
  ReleasePin pin;
  if (sha_known) {
    pin.revision = *recorded;
    pin.label = std::string(version) + " @ " + *recorded;
  } else if (version_known) {
    pin.revision = std::string(version);
    pin.label = std::string(version);
  } else {
    pin.label = std::string(version) + " (current checkout)";
  }
  // The script always runs from the current checkout; the pin reaches it only as this value,
  // and a recorded sha is passed on even when this clone does not know it.
  if (recorded) {
    pin.script_value = *recorded;
  } else if (version_known) {
    pin.script_value = std::string(version);
  }
  return pin;
}

}  // namespace kelvo
