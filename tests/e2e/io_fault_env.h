// One call of kelvo's failed on purpose, through the I/O-fault module (io_fault.cpp): the
// environment that loads the module into kelvo and names the call, for tests that show what a
// command says when that one call fails.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace kelvo::e2e {

// Time `time` of the call `place` fails with `errno_name` (ENOSPC, EMFILE, EIO or ENOMEM). A
// place is written as the module writes it: its kind and what it names, the directory given as
// the base as "$BASE", an id as "<id>", a number as "#" ("open $BASE/.brelt/issues",
// "create $BASE/.brelt/prs/<id>/pr.tmp.#-#").
struct IoFault {
  std::string place;
  long time = 1;
  std::string errno_name = "EIO";
};

// The module is loaded with LD_PRELOAD, which a sanitizer's runtime refuses to come after.
#define SKIP_WITHOUT_IO_FAULT()                                                                 \
  do {                                                                                          \
    if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded"; \
  } while (0)

inline std::vector<std::pair<std::string, std::string>> io_fault_env(
    const std::filesystem::path& base, const IoFault& fault) {
  return {{"LD_PRELOAD", KELVO_IO_FAULT},
          {"KELVO_IO_FAULT_BASE", base.string()},
          {"KELVO_IO_FAULT_PLACE", fault.place},
          {"KELVO_IO_FAULT_TIME", std::to_string(fault.time)},
          {"KELVO_IO_FAULT_ERRNO", fault.errno_name}};
}

}  // namespace kelvo::e2e
