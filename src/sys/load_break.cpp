// What a load's exception stands for.
#include "sys/load_break.h"

#include <new>

namespace kelvo {

LoadBreak current_load_break() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return LoadBreak::OutOfMemory;
  } catch (...) {
    return LoadBreak::Other;
  }
}

std::string_view load_break_cause(LoadBreak why) {
  return why == LoadBreak::OutOfMemory ? "out of memory" : "worker error";
}

}  // namespace kelvo
