#include "core/yaml_describe.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo {
namespace {

TEST(YamlValue, Descriptions) {
  const std::vector<std::pair<YamlValue, std::string>> cases = {
      {YamlValue(), "unit value"},
      {YamlValue::boolean(true), "boolean `true`"},
      {YamlValue::boolean(false), "boolean `false`"},
      {YamlValue::integer(YamlInt::from_i64(12)), "integer `12`"},
      {YamlValue::integer(YamlInt::from_i64(-5)), "integer `-5`"},
      {YamlValue::integer(YamlInt::from_u64(18446744073709551615ULL)),
       "integer `18446744073709551615`"},
      {YamlValue::floating(1.0), "floating point `1.0`"},
      {YamlValue::floating(1.5), "floating point `1.5`"},
      {YamlValue::floating(-0.0), "floating point `-0.0`"},
      {YamlValue::floating(1e20), "floating point `100000000000000000000.0`"},
      {YamlValue::floating(1e-7), "floating point `0.0000001`"},
      {YamlValue::floating(INFINITY), "floating point `inf`"},
      {YamlValue::floating(-INFINITY), "floating point `-inf`"},
      {YamlValue::floating(NAN), "floating point `NaN`"},
      {YamlValue::string("x"), "string \"x\""},
      {YamlValue::string("a\"b\\c\td\ne\rf"), "string \"a\\\"b\\\\c\\td\\ne\\rf\""},
      {YamlValue::string(std::string("\0\x01\x7f", 3)), "string \"\\0\\u{1}\\u{7f}\""},
      {YamlValue::string("it's \xc3\xa9"), "string \"it's \xc3\xa9\""},
      {YamlValue::sequence({}), "sequence"},
      {YamlValue::mapping({}), "map"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(yaml_unexpected(value), want);
  EXPECT_EQ(yaml_invalid_type(YamlValue::integer(YamlInt::from_i64(12)), "a string").message,
            "invalid type: integer `12`, expected a string");
  EXPECT_EQ(yaml_invalid_value(YamlValue::integer(YamlInt::from_i64(-5)), "u64").message,
            "invalid value: integer `-5`, expected u64");
}

}  // namespace
}  // namespace kelvo
