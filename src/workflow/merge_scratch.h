// The merge gate's scratch places: the names of its temporary directories and files, and the
// owner that removes such a directory on every way out.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

namespace kelvo {

namespace fs = std::filesystem;

// A scratch directory removed (recursively, links inside removed, never followed) when its
// owner ends, or earlier by remove(); the first of the two does it, failures ignored.
class ScratchDir {
 public:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  ~ScratchDir() { remove(); }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)), live_(other.live_) {
    other.live_ = false;
  }
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  bool live() const { return live_; }
  void remove();

 private:
  fs::path path_;
  bool live_ = true;
};

// <temporary directory>/kelvo-merge-<tag>-<pid>-<n>, made absolute (or, when the working
// directory is gone, led by "./"), so that it never reads as an option; n from one
// process-wide counter shared by every tag. Nothing is created. Tags: "zip", "wt",
// "patch.diff", "step".
fs::path merge_temp_path(std::string_view tag);

}  // namespace kelvo
