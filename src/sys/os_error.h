// The error of a call of the operating system that failed: its errno, so that the caller can
// tell why (nothing there, something there already, anything else) and say so.
#pragma once

#include <cerrno>
#include <string_view>

#include "sys/result.h"

namespace kelvo {

struct OsError {
  int error_number = 0;

  // Nothing lies at the name (ENOENT), as opposed to a name that cannot be looked at.
  bool missing() const { return error_number == ENOENT; }
  // Something already lies at the name that was to be made (EEXIST), a dangling link included.
  bool taken() const { return error_number == EEXIST; }
  // A rename found its target held by what it may not replace: a directory that is not empty,
  // or an entry of the other kind.
  bool target_held() const {
    return error_number == ENOTEMPTY || error_number == EEXIST || error_number == ENOTDIR ||
           error_number == EISDIR;
  }
};

using OsResult = Result<void, OsError>;

// The cause an error line names for a failed call's errno: "not found" only when nothing lies at
// a name the call needed, the shortage for the limits a command can run into, and "permission
// denied"; empty for any other errno, which the caller words itself.
inline std::string_view os_cause(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return "not found";
    case ENOMEM:
      return "out of memory";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case EAGAIN:
      return "too many processes";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return {};
  }
}

}  // namespace kelvo
