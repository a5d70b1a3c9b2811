#include "core/yaml_tree.h"

#include <gtest/gtest.h>

#include "core/yaml_number.h"
#include "core/yaml_plain.h"

namespace kelvo {
namespace {

// A compact rendering of a value tree, so that cases compare whole trees.
std::string show(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null:
      return "~";
    case YamlValue::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case YamlValue::Kind::Int:
      return "i:" + yaml_number_text(v);
    case YamlValue::Kind::Float:
      return "f:" + yaml_number_text(v);
    case YamlValue::Kind::String:
      return "\"" + v.as_string() + "\"";
    case YamlValue::Kind::Sequence: {
      std::string out = "[";
      for (const YamlValue& x : v.as_sequence()) {
        if (out.size() > 1) out += ", ";
        out += show(x);
      }
      return out + "]";
    }
    case YamlValue::Kind::Mapping: {
      std::string out = "{";
      for (const YamlEntry& e : v.as_mapping()) {
        if (out.size() > 1) out += ", ";
        out += show(e.key) + ": " + show(e.value);
      }
      return out + "}";
    }
    case YamlValue::Kind::Tagged:
      return v.as_tagged().tag + " " + show(*v.as_tagged().value);
  }
  return "?";
}

std::string parse_shown(std::string_view text) {
  auto r = parse_yaml_value(text);
  if (!r) return "error: " + r.error().message;
  return show(*r);
}

TEST(YamlValue, PlainScalarResolution) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "~"},
      {"~", "~"},
      {"null", "~"},
      {"Null", "~"},
      {"NULL", "~"},
      {"nULL", "\"nULL\""},
      {"true", "true"},
      {"True", "true"},
      {"TRUE", "true"},
      {"false", "false"},
      {"False", "false"},
      {"FALSE", "false"},
      {"tRUE", "\"tRUE\""},
      {"yes", "\"yes\""},
      {"no", "\"no\""},
      {"on", "\"on\""},
      {"0", "i:0"},
      {"12", "i:12"},
      {"+12", "i:12"},
      {"-12", "i:-12"},
      {"-0", "i:0"},
      {"007", "\"007\""},
      {"-007", "\"-007\""},
      {"+00", "\"+00\""},
      {"++1", "\"++1\""},
      {"+-1", "\"+-1\""},
      {"--1", "\"--1\""},
      {"0x1F", "i:31"},
      {"0x1f", "i:31"},
      {"+0x1F", "i:31"},
      {"-0x1F", "i:-31"},
      {"0X1F", "\"0X1F\""},
      {"0x", "\"0x\""},
      {"0x+1", "\"0x+1\""},
      {"+0xZZ", "\"+0xZZ\""},
      {"0o17", "i:15"},
      {"-0o17", "i:-15"},
      {"0o8", "\"0o8\""},
      {"0b101", "i:5"},
      {"-0b101", "i:-5"},
      {"0b2", "\"0b2\""},
      {"1_000", "\"1_000\""},
      {"18446744073709551615", "i:18446744073709551615"},
      {"0xFFFFFFFFFFFFFFFF", "i:18446744073709551615"},
      {"18446744073709551616", "f:1.8446744073709552e19"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      {"-9223372036854775809", "f:-9.223372036854776e18"},
      {"-0x8000000000000000", "i:-9223372036854775808"},
      {"-0x8000000000000001", "\"-0x8000000000000001\""},
      {"1.5", "f:1.5"},
      {"1.50", "f:1.5"},
      {".5", "f:0.5"},
      {"5.", "f:5.0"},
      {"+5.", "f:5.0"},
      {"1e3", "f:1000.0"},
      {"1E-3", "f:0.001"},
      {"-2.5E-3", "f:-0.0025"},
      {"1e+30", "f:1e30"},
      {"1.25e-7", "f:1.25e-7"},
      {"0.5", "f:0.5"},
      {"00.5", "f:0.5"},
      {"1e-400", "f:0.0"},
      {".inf", "f:.inf"},
      {".Inf", "f:.inf"},
      {".INF", "f:.inf"},
      {"+.inf", "f:.inf"},
      {"-.inf", "f:-.inf"},
      {"-.Inf", "f:-.inf"},
      {"-.INF", "f:-.inf"},
      {".nan", "f:.nan"},
      {".NaN", "f:.nan"},
      {".NAN", "f:.nan"},
      {"+.nan", "\"+.nan\""},
      {"-.nan", "\"-.nan\""},
      {".iNf", "\".iNf\""},
      {"inf", "\"inf\""},
      {"nan", "\"nan\""},
      {"infinity", "\"infinity\""},
      {"1e400", "\"1e400\""},
      {"1.2.3", "\"1.2.3\""},
      {"1e", "\"1e\""},
      {".", "\".\""},
      {"e5", "\"e5\""},
      {"2024-01-01", "\"2024-01-01\""},
      {"v1", "\"v1\""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(show(resolve_plain_scalar(text)), want) << "resolving [" << text << "]";
    // The parser applies the same rules to a plain scalar in a document.
    if (!text.empty()) {
      EXPECT_EQ(parse_shown("k: " + text), "{\"k\": " + want + "}") << text;
    }
  }
}

TEST(YamlValue, QuotedAndBlockScalarsAreStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: '12'", "{\"a\": \"12\"}"},
      {"a: \"true\"", "{\"a\": \"true\"}"},
      {"a: 'null'", "{\"a\": \"null\"}"},
      {"a: ''", "{\"a\": \"\"}"},
      {"a: \"\"", "{\"a\": \"\"}"},
      {"a:", "{\"a\": ~}"},
      {"a: |\n  12\n", "{\"a\": \"12\n\"}"},
      {"a: >-\n  1.5\n", "{\"a\": \"1.5\"}"},
      {"'1': x", "{\"1\": \"x\"}"},
      {"1: x", "{i:1: \"x\"}"},
      {"~: x", "{~: \"x\"}"},
      {"true: x", "{true: \"x\"}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_shown(text), want) << text;
}

TEST(YamlValue, CollectionsKeepDocumentOrder) {
  EXPECT_EQ(parse_shown("z: 1\na: [x, 'y', 2]\nm: {k: v, b: ~}\n"),
            "{\"z\": i:1, \"a\": [\"x\", \"y\", i:2], \"m\": {\"k\": \"v\", \"b\": ~}}");
  EXPECT_EQ(parse_shown("- a\n- - b\n  - c\n-\n"), "[\"a\", [\"b\", \"c\"], ~]");
  EXPECT_EQ(parse_shown("[]"), "[]");
  EXPECT_EQ(parse_shown("{}"), "{}");
  EXPECT_EQ(parse_shown("plain words here"), "\"plain words here\"");

  auto v = parse_yaml_value("a: 1\nb: two\n!t c: 3\n");
  ASSERT_TRUE(v);
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(v->find("b")->as_string(), "two");
  EXPECT_EQ(v->find("c"), nullptr);  // a tagged key is not the string key
  EXPECT_EQ(v->find("x"), nullptr);
}

TEST(YamlValue, Tags) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: !x 12", "{\"a\": !x i:12}"},
      {"a: !x '12'", "{\"a\": !x \"12\"}"},
      {"!m {a: 1}", "!m {\"a\": i:1}"},
      {"!s [1]", "!s [i:1]"},
      {"!k a: 1", "{!k \"a\": i:1}"},
      {"a: !!str 12", "{\"a\": \"12\"}"},
      {"a: !!int '12'", "{\"a\": i:12}"},
      {"a: !!float 2", "{\"a\": f:2.0}"},
      {"a: !!bool 'true'", "{\"a\": true}"},
      {"a: !!null ''", "{\"a\": ~}"},
      {"a: !!map {b: 1}", "{\"a\": {\"b\": i:1}}"},
      {"a: ! 12", "{\"a\": \"12\"}"},
      {"a: !<tag:example.com,2000:x> 12", "{\"a\": \"12\"}"},
      {"a: !!int abc",
       "error: invalid value: string \"abc\", expected an integer at line 1 "
       "column 4"},
      {"a: !!bool yes",
       "error: invalid value: string \"yes\", expected a boolean at line 1 "
       "column 4"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_shown(text), want) << text;

  auto v = parse_yaml_value("!outer {a: 1}");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_tagged());
  EXPECT_TRUE(v->untagged().is_mapping());
  YamlValue copy = *v;  // deep copy of the tagged content
  EXPECT_EQ(copy, *v);
  EXPECT_NE(copy.as_tagged().value.get(), v->as_tagged().value.get());
}

TEST(YamlValue, DocumentCountAndSyntaxErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "error: EOF while parsing a value"},
      {"# only a comment\n\n", "error: EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n",
       "error: deserializing from YAML containing more than one document is not supported"},
      {"--- a\n--- b\n",
       "error: deserializing from YAML containing more than one document is not supported"},
      {"a: [1\n", "error: did not find expected ',' or ']' at line 2 column 1"},
      {"a: 1\n b: 2\n", "error: mapping values are not allowed in this context at line 2 column 3"},
      {"a: 'x\n", "error: found unexpected end of stream at line 2 column 1"},
      {"a: 1\n\tb: 2\n",
       "error: found a tab character that violates indentation at line 2 column 1"},
      {"a: b\x01\n", "error: control characters are not allowed at line 1 column 5"},
      {"a: \xc3\xa9\xc3\xa9\x02", "error: control characters are not allowed at line 1 column 6"},
      {"x: 1\r\ny: \x07", "error: control characters are not allowed at line 2 column 4"},
      {"a: *nope\n", "error: unknown anchor at line 1 column 4"},
      {"a: &x [1, *x]\n", "error: recursive alias at line 1 column 11"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_shown(text), want) << text;
}

TEST(YamlValue, RepeatedKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: 1\na: 2\n", "error: duplicate entry with key \"a\" at line 2 column 1"},
      {"x:\n  b: 1\n  'b': 2\n", "error: duplicate entry with key \"b\" at line 3 column 3"},
      {"1: a\n0x1: b\n", "error: duplicate entry with key 1 at line 2 column 1"},
      {"1.5: a\n15e-1: b\n", "error: duplicate entry with key 1.5 at line 2 column 1"},
      {"~: a\nnull: b\n", "error: duplicate entry with null key at line 2 column 1"},
      {"true: a\nTrue: b\n", "error: duplicate entry with key `true` at line 2 column 1"},
      {"[1, 2]: a\n[1, 2]: b\n", "error: duplicate entry in YAML map at line 2 column 1"},
      {"{a: 1, b: 2}: x\n{b: 2, a: 1}: y\n",
       "error: duplicate entry in YAML map at line 2 column 1"},
      {"\"a\\tb\": 1\n\"a\\tb\": 2\n",
       "error: duplicate entry with key \"a\\tb\" at line 2 column 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_shown(text), want) << text;
  // Keys that only look alike are different: an integer and a float, a tag and none.
  EXPECT_EQ(parse_shown("1: a\n1.0: b\n!t c: 1\nc: 2\n"),
            "{i:1: \"a\", f:1.0: \"b\", !t \"c\": i:1, \"c\": i:2}");

  // Large mappings find the repeat through their hash index.
  std::string big;
  for (int i = 0; i < 200; ++i) big += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  ASSERT_TRUE(parse_yaml_value(big));
  EXPECT_EQ(parse_shown(big + "k17: again\n"),
            "error: duplicate entry with key \"k17\" at line 201 column 1");
  EXPECT_EQ(parse_shown(big + "[1, {a: b}]: x\n[1, {a: b}]: y\n"),
            "error: duplicate entry in YAML map at line 202 column 1");
}

TEST(YamlValue, NestingLimit) {
  auto flow = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto r = parse_yaml_value(flow(128));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(parse_shown(flow(129)), "error: recursion limit exceeded at line 1 column 129");

  std::string dashes;
  for (int i = 0; i < 129; ++i) dashes += "- ";
  EXPECT_EQ(parse_shown(dashes + "x\n"), "error: recursion limit exceeded at line 1 column 257");

  // An alias does not reset the count: 100 levels holding an anchored 40-level list.
  std::string text =
      "a: &x " + flow(40) + "\nb: " + std::string(100, '[') + "*x" + std::string(100, ']') + "\n";
  EXPECT_EQ(parse_shown(text), "error: recursion limit exceeded at line 2 column 104");
}

TEST(YamlValue, AliasesExpand) {
  EXPECT_EQ(parse_shown("a: &x {k: [1, 2]}\nb: *x\nc: [*x, &y s, *y]\n"),
            "{\"a\": {\"k\": [i:1, i:2]}, \"b\": {\"k\": [i:1, i:2]}, "
            "\"c\": [{\"k\": [i:1, i:2]}, \"s\", \"s\"]}");
  // An alias names the latest node with that anchor before it, also inside an expansion.
  EXPECT_EQ(parse_shown("a: &x 1\nb: &y [*x]\nc: &x 2\nd: *y\ne: *x\n"),
            "{\"a\": i:1, \"b\": [i:1], \"c\": i:2, \"d\": [i:1], \"e\": i:2}");
  EXPECT_EQ(parse_shown("&k key: 1\n*k : 2\n"),
            "error: duplicate entry with key \"key\" at line 2 column 1");
}

TEST(YamlValue, NestedAliasExpansionIsBounded) {
  // Ten levels of ten references each would expand to 10^10 nodes.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 10; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  auto r = parse_yaml_value(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "aliases expand to too many nodes at line 4 column 45");

  // Three levels (100 nodes in the last) are within the budget.
  std::string small = text.substr(0, text.find("l3:"));
  auto ok = parse_yaml_value(small);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->find("l2")->as_sequence().size(), 10u);
}

}  // namespace
}  // namespace kelvo
