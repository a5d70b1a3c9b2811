#include "sys/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace kelvo {
namespace {

TEST(EnvValue, TellsUnsetFromEmptyAndGivesTheWholeValue) {
  constexpr const char* kName = "KELVO_ENV_VALUE_TEST";
  struct Case {
    std::optional<std::string> set;  // none: unset
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"a value=with = signs\tand space ", "a value=with = signs\tand space "},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    if (c.set) {
      ASSERT_EQ(::setenv(kName, c.set->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(kName), 0);
    }
    EXPECT_EQ(env_value(kName), c.want) << (c.set ? *c.set : "(unset)");
  }
  ASSERT_EQ(::unsetenv(kName), 0);
  // A name that is a prefix of a set one is another variable.
  ASSERT_EQ(::setenv("KELVO_ENV_VALUE_TEST_LONGER", "x", 1), 0);
  EXPECT_EQ(env_value(kName), std::nullopt);
  ASSERT_EQ(::unsetenv("KELVO_ENV_VALUE_TEST_LONGER"), 0);
}

}  // namespace
}  // namespace kelvo
