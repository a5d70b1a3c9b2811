// What a path names once every link on the way and at its end is followed: the checks that
// decide whether a file or a directory is there before it is read or listed.
#pragma once

#include <filesystem>

namespace kelvo {

// Whether `path` names a regular file, or a link that leads to one. False when nothing can be
// found there, a dangling link included.
bool is_regular_following_links(const std::filesystem::path& path);

// The same for a directory.
bool is_directory_following_links(const std::filesystem::path& path);

// Whether nothing at all is at `path`, taken relative to the directory `dir_fd`, a link at its
// end not followed: the cheapest look, which opens nothing. False when something is there or
// the look fails for another reason.
bool nothing_at(int dir_fd, const char* path);

}  // namespace kelvo
