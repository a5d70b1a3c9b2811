#include "cli/output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/stdio_capture.h"

namespace kelvo {
namespace {

using test_support::capture;

TEST(RenderTable, Layout) {
  EXPECT_EQ(render_table({}), "");
  EXPECT_EQ(render_table({{"a", "bb", "c"}, {"dddd", "e"}}), "a     bb  c\ndddd  e");
  EXPECT_EQ(render_table({{"  one cell  "}}), "  one cell  ");
  // Width counts bytes, padding counts characters: é is 2 bytes, 1 character.
  EXPECT_EQ(render_table({{"\xC3\xA9", "x"}, {"ab", "y"}}), "\xC3\xA9   x\nab  y");
  EXPECT_EQ(render_table({{}, {"a", "b"}}), "\na  b");
}

TEST(EscapedControls, OneVisibleFormForEveryControl) {
  struct Case {
    std::string in;
    TextShape shape;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text, \\ and \xC3\xA9 stay", TextShape::Line, "plain text, \\ and \xC3\xA9 stay"},
      {"\x1b]0;owned\x07", TextShape::Line, "\\x1b]0;owned\\x07"},
      {"a\rb\tc\x7f", TextShape::Line, "a\\x0db\\x09c\\x7f"},
      {std::string("nul\0end", 7), TextShape::Line, "nul\\x00end"},
      // A line feed breaks no line of a single-line field; a body keeps its lines.
      {"one\ntwo\n", TextShape::Line, "one\\x0atwo\\x0a"},
      {"one\ntwo\r\n", TextShape::Body, "one\ntwo\\x0d\n"},
      // C1: U+0080, U+009B (CSI) and U+009F escaped; U+00A0 is no control.
      {"\xC2\x80\xC2\x9B[2J\xC2\x9F\xC2\xA0", TextShape::Line, "\\u0080\\u009b[2J\\u009f\xC2\xA0"},
      // Each byte of invalid UTF-8 on its own; what follows it is read afresh.
      {"\xFF\xC2x\xE2\x82", TextShape::Line, "\\xff\\xc2x\\xe2\\x82"},
      {"", TextShape::Body, ""},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    append_escaped_controls(out, c.in, c.shape);
    EXPECT_EQ(out, "kept:" + c.out) << c.in;
  }
}

TEST(EmitJson, PlainAndThroughJq) {
  // The program ignores SIGPIPE at start-up; a jq that exits before reading its input must
  // not kill this test process either.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string json = R"({"a":1,"b":"x"})";
  struct Case {
    std::optional<std::string> expr;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {std::nullopt, json + "\n", ""},
      {".b", "\"x\"\n", ""},
      {"-c", json + "\n", ""},
      {"empty", "", ""},
      {"((((", json + "\n", "jq failed; showing raw json\n"},
      {".a | error", json + "\n", "jq failed; showing raw json\n"},
  };
  for (const auto& c : cases) {
    auto [out, err] = capture([&] { emit_json(json, c.expr); });
    EXPECT_EQ(out, c.out) << c.expr.value_or("<none>");
    EXPECT_EQ(err, c.err) << c.expr.value_or("<none>");
  }
}

TEST(EmitJson, MissingJqFallsBack) {
  const char* old = ::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-kelvo-path", 1);
  auto [out, err] = capture([] { emit_json("[]", std::string(".")); });
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(out, "[]\n");
  EXPECT_EQ(err, "jq not found; showing raw json\n");
}

// jq's output up to the bound is held, so that a jq failing after it still gets the raw
// JSON; past the bound it is passed through, and a later failure is said on standard error.
TEST(EmitJson, HeldUpToTheBoundThenPassedThrough) {
  ::signal(SIGPIPE, SIG_IGN);
  // `.s` prints the string quoted with a line feed: exactly the bound, then one byte more.
  const std::string at_bound = "{\"s\":\"" + std::string(kJqHeldBytes - 3, 'x') + "\"}";
  const std::string over_bound = "{\"s\":\"" + std::string(kJqHeldBytes - 2, 'x') + "\"}";
  const std::string over_out = "\"" + std::string(kJqHeldBytes - 2, 'x') + "\"\n";
  struct Case {
    std::string name;
    const std::string& json;
    std::string expr;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"held, then failed", at_bound, ".s, error(\"e\")", at_bound + "\n",
       "jq failed; showing raw json\n"},
      {"passed through", over_bound, ".s", over_out, ""},
      {"passed through, then failed", over_bound, ".s, error(\"e\")", over_out,
       "jq failed after its output was passed through\n"},
  };
  for (const auto& c : cases) {
    auto [out, err] = capture([&] { emit_json(c.json, c.expr); });
    EXPECT_EQ(out.size(), c.out.size()) << c.name;
    EXPECT_TRUE(out == c.out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

// The printers hand the view's text to emit_json: the text and a line feed, or jq's output.
TEST(PrintJson, ViewsAsTextOrThroughJq) {
  ::signal(SIGPIPE, SIG_IGN);
  IssueView v;
  v.number = 7;
  v.title = "Crash";
  v.state = "open";
  v.created = "t0";
  const std::vector<CommentEntry> comments = {{IssueComment{"c1", "bob", "t1"}, "first"}};
  nlohmann::json review;
  review["id"] = "rid";
  review["created"] = "t5";
  struct Case {
    std::string name;
    std::function<void()> print;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"issue view", [&] { print_issue_view_json(v, comments, std::nullopt); },
       issue_view_json(v, comments) + "\n"},
      {"merge record",
       [] {
         print_merge_record_json({"pid", true, "pass", {"a.c"}, "t3"}, std::nullopt);
       },
       R"({"pr":"pid","applied":true,"verdict":"pass","resolved":["a.c"],"created":"t3"})"
       "\n"},
      {"release",
       [] {
         print_release_json({"1.0.0", std::nullopt, "t4", "notes", "none"}, std::nullopt);
       },
       R"({"version":"1.0.0","title":null,"created":"t4","body":"notes","status":"none"})"
       "\n"},
      {"install result",
       [] {
         print_install_result_json({"./install.sh", "", "v1", "install.sh"}, std::nullopt);
       },
       R"({"path":"./install.sh","sha256":"","ref":"v1","method":"install.sh"})"
       "\n"},
      {"wiki page",
       [] {
         print_wiki_page_json({"a/b.md", "B", 42}, std::nullopt);
       },
       R"({"path":"a/b.md","title":"B","size":42})"
       "\n"},
      {"value", [&] { print_json_value(review, std::nullopt); },
       R"({"created":"t5","id":"rid"})"
       "\n"},
      {"through jq",
       [] {
         print_label_json({"x", std::nullopt, std::nullopt}, ".name");
       },
       "\"x\"\n"},
      {"unserialisable",
       [] {
         print_label_json({"\xc3", std::nullopt, std::nullopt}, {});
       },
       "{}\n"},
  };
  for (const auto& c : cases) {
    auto [out, err] = capture(c.print);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
}

}  // namespace
}  // namespace kelvo
