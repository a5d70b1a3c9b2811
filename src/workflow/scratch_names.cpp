// The names of scratch in the temporary directory.
#include "workflow/scratch_names.h"

#include <string>
#include <system_error>

#include "core/text.h"
#include "sys/temp_name.h"

namespace kelvo {

namespace {

// A path that never reads as an option: absolute where the working directory can be had, else
// led by "./" (the temporary directory may be relative and begin with '-').
fs::path option_safe(fs::path p) {
  // git runs elsewhere than we do: a relative TMPDIR must still name the same place.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (!ec) return abs;
  return p.is_absolute() ? p : fs::path(".") / p;
}

// The version as a piece of one directory name: a "/" would nest the worktree in a directory
// that nobody removes, and a long multi-byte version would pass the 255-byte name limit and
// make the checkout fail, so the build would fall back to the working tree.
std::string name_tag(std::string_view tag) {
  constexpr size_t kMaxTagBytes = 100;
  std::string out;
  size_t i = 0;
  while (i < tag.size()) {
    const size_t start = i;
    next_codepoint(tag, i);
    if (i > kMaxTagBytes) break;
    for (size_t k = start; k < i; ++k) out += tag[k] == '/' ? '-' : tag[k];
  }
  return out;
}

}  // namespace

fs::path light_gate_worktree_path(uint64_t n) {
  return option_safe(temp_path(temp_name("kelvo-pr-", n)));
}

fs::path light_gate_patch_path(uint64_t n) {
  return option_safe(temp_path(temp_name("kelvo-patch-", n) + ".diff"));
}

fs::path merge_scratch_path(std::string_view tag, uint64_t n) {
  std::string prefix = "kelvo-merge-";
  prefix += tag;
  prefix += '-';
  return option_safe(temp_path(temp_name(prefix, n)));
}

fs::path build_record_path(uint64_t n) {
  return option_safe(temp_path(temp_name(kBuildRecordPrefix, n)));
}

fs::path release_checkout_path(std::string_view tag, uint64_t n) {
  // Absolute, so that scripts started in the checkout find themselves by this path.
  return option_safe(temp_path(temp_name("kelvo-rel-", n, name_tag(tag))));
}

}  // namespace kelvo
