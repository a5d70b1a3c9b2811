// The error of a call of the operating system that failed: its errno, so that the caller can
// tell why (nothing there, something there already, anything else) and say so.
#pragma once

#include <cerrno>

#include "sys/result.h"

namespace kelvo {

struct OsError {
  int error_number = 0;

  // Nothing lies at the name (ENOENT), as opposed to a name that cannot be looked at.
  bool missing() const { return error_number == ENOENT; }
  // Something already lies at the name that was to be made (EEXIST), a dangling link included.
  bool taken() const { return error_number == EEXIST; }
};

using OsResult = Result<void, OsError>;

}  // namespace kelvo
