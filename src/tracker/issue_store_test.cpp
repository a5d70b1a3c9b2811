#include "tracker/issue_store.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(RequireIssueArg, ExactlyOneWord) {
  auto one = require_issue_arg({" #3 "}, "view");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, " #3 ");  // clipping is the resolver's
  for (const auto& words : {std::vector<std::string>{}, std::vector<std::string>{"1", "2"}}) {
    auto r = require_issue_arg(words, "close");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CliErrorKind::Usage);
    EXPECT_EQ(r.error().message, "kelvo issue close <id>");
  }
}

}  // namespace
}  // namespace kelvo
