#include "cli/args.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

const FlagTable kTable = flag_spec({"title", "body", "jq"}, {"json"}, {"label", "assignee"});

Args parse_ok(const std::vector<std::string>& w) {
  auto r = parse_args(w, kTable);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : Args{};
}

TEST(ParseArgs, Errors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--title="}, "--title: needs value"},
      {{"--title"}, "--title: needs value"},
      {{"--json=1"}, "--json: no value"},
      {{"--json="}, "--json: no value"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"--=x"}, "unknown flag: --"},
      {{"-x"}, "unknown flag: -x"},
      {{"a", "-xy", "--bogus"}, "unknown flag: -xy"},
  };
  for (const auto& [words, msg] : cases) {
    auto r = parse_args(words, kTable);
    ASSERT_FALSE(r.ok()) << msg;
    EXPECT_EQ(r.error().kind, CliErrorKind::Usage);
    EXPECT_EQ(r.error().message, msg);
  }
}

TEST(ParseArgs, ValuesFlagsAndPositionals) {
  Args a = parse_ok({"--title", "", "x", "-", "--json", "--body", "--", "-h"});
  EXPECT_EQ(args_value(a, "title"), "");
  EXPECT_EQ(args_value(a, "body"), "--");
  EXPECT_TRUE(args_flag(a, "json"));
  EXPECT_TRUE(args_flag(a, "help"));
  EXPECT_EQ(a.positional, (std::vector<std::string>{"x", "-"}));

  a = parse_ok({"--title", "--json"});
  EXPECT_EQ(args_value(a, "title"), "--json");
  EXPECT_FALSE(args_flag(a, "json"));

  a = parse_ok({"--label", "a", "--label=b", "--title", "a", "--title", "b"});
  EXPECT_EQ(args_values(a, "label"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(args_value(a, "title"), "b");
  EXPECT_EQ(args_values(a, "title"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(args_has_value(a, "label"));
  EXPECT_FALSE(args_has_value(a, "body"));
  EXPECT_TRUE(args_values(a, "body").empty());

  a = parse_ok({"--", "--title", "x"});
  EXPECT_EQ(a.positional, (std::vector<std::string>{"--title", "x"}));
  EXPECT_FALSE(args_has_value(a, "title"));

  a = parse_ok({"", "--help"});
  EXPECT_EQ(a.positional, (std::vector<std::string>{""}));
  EXPECT_TRUE(args_flag(a, "help"));
}

}  // namespace
}  // namespace kelvo
