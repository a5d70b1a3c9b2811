#include "sys/result.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return Err<std::string>{std::string("not a digit: ") + c};
  return c - '0';
}

// Passes the first failure up through a caller with another value type.
Result<void, std::string> check_all(std::string_view s) {
  for (char c : s) {
    auto d = parse_digit(c);
    if (!d) return forward_error(std::move(d));
  }
  return {};
}

TEST(ForwardError, PassesTheErrorUpUnchanged) {
  EXPECT_TRUE(check_all("123"));
  auto r = check_all("12x4y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a digit: x");
}

}  // namespace
}  // namespace kelvo
