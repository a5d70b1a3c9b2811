// The check for a program a test needs, for unit and end-to-end tests alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sys/process.h"

namespace kelvo::test_support {

// Whether the search path finds `name`, the way a shell would.
inline bool have_program(const std::string& name) {
  RunSpec spec;
  spec.argv = {"sh", "-c", "command -v \"$0\" >/dev/null", name};
  auto r = run_process(spec);
  return r.ok() && r->status.success();
}

}  // namespace kelvo::test_support

// A program the test needs: missing, the test skips, except under CI where that is a failure.
#define REQUIRE_PROGRAM(name)                                            \
  do {                                                                   \
    if (!::kelvo::test_support::have_program(name)) {                    \
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << name " missing"; \
      GTEST_SKIP() << name " missing";                                   \
    }                                                                    \
  } while (0)
