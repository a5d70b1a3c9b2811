// Scratch directories owned by one object, and the temporary names of the merge gate.
#include "workflow/merge_scratch.h"

#include <string>
#include <system_error>

#include "sys/temp_name.h"

namespace kelvo {

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    live_ = other.live_;
    other.live_ = false;
  }
  return *this;
}

void ScratchDir::remove() {
  if (!live_) return;
  live_ = false;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path merge_temp_path(std::string_view tag) {
  std::string prefix = "kelvo-merge-";
  prefix += tag;
  prefix += '-';
  fs::path p = temp_path(temp_name(prefix, next_temp_number(TempKind::MergeGate)));
  // git runs elsewhere than we do: a relative TMPDIR must still name the same place.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (!ec) return abs;
  // The path goes to git and unzip as an argument: a TMPDIR beginning with '-' must not read
  // as an option there.
  return p.is_absolute() ? p : fs::path(".") / p;
}

}  // namespace kelvo
