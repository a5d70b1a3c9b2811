// A process's id as the kernel numbers it: the system's pid_t, named here so that no header of
// sys/ hands on <sys/types.h>; the sources that hand such ids to the system check that the two
// are one type.
#pragma once

namespace kelvo {

using ProcessId = int;

}  // namespace kelvo
