#include "tracker/issue_store.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(IssueVerbUsageError, HintOnlyOnPlainUsageErrors) {
  struct Case {
    CliError in;
    std::string want;
  };
  const Case cases[] = {
      {{CliErrorKind::Usage, "kelvo issue edit <id>"},
       "kelvo issue edit <id> (try: kelvo issue edit --help)"},
      {{CliErrorKind::Usage, "x (try: kelvo issue -h)"}, "x (try: kelvo issue -h)"},
      {{CliErrorKind::Error, "issue 7: not found"}, "issue 7: not found"},
      {{CliErrorKind::Io, "cwd: io error"}, "cwd: io error"},
  };
  for (const auto& c : cases) {
    CliError out = issue_verb_usage_error(c.in, "edit");
    EXPECT_EQ(out.message, c.want);
    EXPECT_EQ(out.kind, c.in.kind);
  }
}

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
