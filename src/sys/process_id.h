// A process's id as the kernel numbers it: the system's pid_t, named here so that no header of
// sys/ hands on <sys/types.h>; process_id.cpp holds the two to one type.
#pragma once

namespace kelvo {

using ProcessId = int;

}  // namespace kelvo
