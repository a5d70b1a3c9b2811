#include "sys/c_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelvo {
namespace {

TEST(CNumber, ReadsTheCLocalesSpelling) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"1.5", 1.5},    {"-0.25", -0.25}, {"5.", 5.0},  {".5", 0.5},
      {"1e3", 1000.0}, {"2E-2", 0.02},   {"0.1", 0.1}, {"1e-400", 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(strtod_c_locale(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isinf(strtod_c_locale("1e400")));
  EXPECT_TRUE(std::isinf(strtod_c_locale("-1e400")));
}

}  // namespace
}  // namespace kelvo
