// Why work on another thread threw instead of handing back its outcome, told as a value that
// can travel back to the thread that waits for it.
#pragma once

#include <string_view>

namespace kelvo {

// A load that threw: it ran out of memory, or something else went wrong.
enum class LoadBreak { None, OutOfMemory, Other };

// The break the exception being handled stands for; only inside a catch block.
LoadBreak current_load_break() noexcept;

// The cause a command names for a break: "out of memory", or "worker error" for any other.
std::string_view load_break_cause(LoadBreak why);

}  // namespace kelvo
