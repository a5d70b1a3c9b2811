// The blank test of patch texts that pr create and the merge gate's import share.
#include "workflow/patch_text.h"

#include <algorithm>

namespace kelvo {

namespace {

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

bool blank_patch(std::string_view patch) {
  return std::all_of(patch.begin(), patch.end(), is_ascii_space);
}

}  // namespace kelvo
