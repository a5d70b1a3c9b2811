#include "cli/dispatch.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(WithHint, OnlyUsageErrorsWithoutAHintGetOne) {
  struct Case {
    CliResult in;
    bool ok;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({usage_error("kelvo wiki get <path>"), false,
                   "kelvo wiki get <path> (try: kelvo wiki get --help)"});
  cases.push_back({usage_error("bad (try: kelvo wiki -h)"), false, "bad (try: kelvo wiki -h)"});
  cases.push_back({usage_error("(try:"), false, "(try:"});
  cases.push_back({cli_error("page: not found"), false, "page: not found"});
  cases.push_back({cli_io_error("wiki: io error"), false, "wiki: io error"});
  cases.push_back({CliResult{}, true, ""});
  for (auto& c : cases) {
    const CliErrorKind kind = c.in.ok() ? CliErrorKind::Usage : c.in.error().kind;
    CliResult r = with_hint(std::move(c.in), "wiki", "get");
    ASSERT_EQ(r.ok(), c.ok) << c.message;
    if (r.ok()) continue;
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace kelvo
