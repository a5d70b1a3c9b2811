// Ending this process at once, for the ways out that may not run anything more: a broken
// pipe on standard output, and an exception nothing can catch.
#pragma once

namespace kelvo {

// Ends the process with `code` at once: no destructor, exit handler or stream flush runs, so
// nothing that another thread holds is touched on the way out.
[[noreturn]] void exit_now(int code) noexcept;

}  // namespace kelvo
