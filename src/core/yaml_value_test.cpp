#include "core/yaml_value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo {
namespace {

TEST(YamlValue, IntegerHelpers) {
  EXPECT_EQ(YamlInt::from_i64(INT64_MIN).magnitude, 9223372036854775808ULL);
  EXPECT_EQ(YamlInt::from_i64(INT64_MIN).as_i64(), INT64_MIN);
  EXPECT_TRUE(YamlInt::from_i64(INT64_MIN).fits_i64());
  EXPECT_FALSE(YamlInt::from_u64(9223372036854775808ULL).fits_i64());
  EXPECT_EQ(YamlInt::from_i64(-7).as_i64(), -7);
}

// Mapping keys are told apart through this hash in large mappings: values that compare equal
// must hash equal, however their entries are ordered or their zeros signed.
TEST(YamlValue, EqualValuesHashEqual) {
  auto map = [](std::vector<std::pair<std::string, YamlValue>> entries) {
    YamlMapping m;
    for (auto& [k, v] : entries) m.push_back({YamlValue::string(k), std::move(v)});
    return YamlValue::mapping(std::move(m));
  };
  const YamlValue one = YamlValue::integer(YamlInt::from_i64(1));
  const std::vector<std::pair<YamlValue, YamlValue>> equal = {
      {YamlValue::floating(0.0), YamlValue::floating(-0.0)},
      {YamlValue::floating(NAN), YamlValue::floating(NAN)},
      {YamlValue::integer(YamlInt{true, 0}), YamlValue::integer(YamlInt::from_i64(0))},
      {map({{"a", one}, {"b", YamlValue()}, {"c", YamlValue::string("x")}}),
       map({{"c", YamlValue::string("x")}, {"a", one}, {"b", YamlValue()}})},
      {YamlValue::tagged("!t", map({{"a", one}, {"b", YamlValue::floating(-0.0)}})),
       YamlValue::tagged("!t", map({{"b", YamlValue::floating(0.0)}, {"a", one}}))},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(a, b);
    EXPECT_EQ(yaml_value_hash(a), yaml_value_hash(b));
  }
  const std::vector<std::pair<YamlValue, YamlValue>> different = {
      {one, YamlValue::floating(1.0)},
      {YamlValue::string("1"), one},
      {YamlValue::tagged("!t", one), one},
      {map({{"a", one}}), map({{"a", YamlValue::floating(1.0)}})},
      {YamlValue::sequence({one, YamlValue()}), YamlValue::sequence({YamlValue(), one})},
  };
  for (const auto& [a, b] : different) EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace kelvo
