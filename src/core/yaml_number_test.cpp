#include "core/yaml_number.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/yaml_tree.h"

namespace kelvo {
namespace {

TEST(YamlValue, NumberTexts) {
  const std::vector<std::pair<double, std::string>> floats = {
      {1.5, "1.5"},      {1.0, "1.0"},         {-2.0, "-2.0"},
      {0.0, "0.0"},      {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},    {1.5e16, "1.5e16"},   {0.001, "0.001"},
      {1e-5, "0.00001"}, {1e-6, "1e-6"},       {1.25e-7, "1.25e-7"},
      {1e300, "1e300"},  {INFINITY, ".inf"},   {-INFINITY, "-.inf"},
      {NAN, ".nan"},
  };
  for (const auto& [d, want] : floats) EXPECT_EQ(yaml_number_text(YamlValue::floating(d)), want);
  EXPECT_EQ(yaml_number_text(YamlValue::integer(YamlInt::from_i64(INT64_MIN))),
            "-9223372036854775808");
  auto v = parse_yaml_value("a: 0x1F");
  ASSERT_TRUE(v);
  EXPECT_EQ(yaml_number_text(*v->find("a")), "31");
}

}  // namespace
}  // namespace kelvo
