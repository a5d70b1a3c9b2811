#include "core/yaml_scalar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/yaml_plain.h"
#include "core/yaml_tree.h"

namespace kelvo {
namespace {

struct ScalarCase {
  std::string in;
  std::string out;
};

// Every case: the text and exactly what is written for it.
const std::vector<ScalarCase>& scalar_cases() {
  static const std::vector<ScalarCase> cases = {
      // Plain: nothing but a string can be read from these.
      {"bug", "bug"},
      {"v1.2", "v1.2"},
      {"release-2024/q1", "release-2024/q1"},
      {"1.2.3", "1.2.3"},
      {"2024-01-01", "2024-01-01"},
      {"a_b", "a_b"},
      {"Infinity", "Infinity"},
      {"y", "y"},
      {"n", "n"},
      {"N", "N"},
      {"e5", "e5"},
      {"1e", "1e"},
      {"v1", "v1"},
      {".", "."},
      {"..", ".."},
      {"_", "_"},
      {"/", "/"},
      {"--", "--"},
      {"-a", "-a"},
      {"nulls", "nulls"},
      // The empty text.
      {"", "\"\""},
      // Null, boolean and float-special words in any letter case.
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"NULL", "\"NULL\""},
      {"nUlL", "\"nUlL\""},
      {"true", "\"true\""},
      {"True", "\"True\""},
      {"TRUE", "\"TRUE\""},
      {"tRUE", "\"tRUE\""},
      {"false", "\"false\""},
      {"Yes", "\"Yes\""},
      {"YES", "\"YES\""},
      {"no", "\"no\""},
      {"On", "\"On\""},
      {"off", "\"off\""},
      {"OFF", "\"OFF\""},
      {"nan", "\"nan\""},
      {"NaN", "\"NaN\""},
      {"inf", "\"inf\""},
      {".inf", "\".inf\""},
      {".Inf", "\".Inf\""},
      {"+.inf", "\"+.inf\""},
      {"-.inf", "\"-.inf\""},
      {".nan", "\".nan\""},
      {"-.NaN", "\"-.NaN\""},
      {"+.NAN", "\"+.NAN\""},
      // Numbers of every form the reader knows, and a few it might.
      {"42", "\"42\""},
      {"-7", "\"-7\""},
      {"+3", "\"+3\""},
      {"3.14", "\"3.14\""},
      {"+3.5", "\"+3.5\""},
      {"1e3", "\"1e3\""},
      {"1E-3", "\"1E-3\""},
      {"2.5e+10", "\"2.5e+10\""},
      {".5", "\".5\""},
      {"5.", "\"5.\""},
      {"-.5", "\"-.5\""},
      {"007", "\"007\""},
      {"0", "\"0\""},
      {"0x1F", "\"0x1F\""},
      {"0X1f", "\"0X1f\""},
      {"-0x1", "\"-0x1\""},
      {"0o7", "\"0o7\""},
      {"0O17", "\"0O17\""},
      {"0b101", "\"0b101\""},
      {"0B1", "\"0B1\""},
      {"+0xZZ", "\"+0xZZ\""},
      {"0xZ-", "\"0xZ-\""},
      {"0x", "\"0x\""},
      {"1_000", "\"1_000\""},
      {"-1_0", "\"-1_0\""},
      {"_1", "\"_1\""},
      {"1__0", "\"1__0\""},
      {"1_0.5", "\"1_0.5\""},
      {"1_0e1_0", "\"1_0e1_0\""},
      {"99999999999999999999999", "\"99999999999999999999999\""},
      // A lone dash would open a sequence entry after "key: ".
      {"-", "\"-\""},
      // Anything outside the plain set.
      {"a b", "\"a b\""},
      {" x ", "\" x \""},
      {"x: y", "\"x: y\""},
      {"a:b", "\"a:b\""},
      {"#tag", "\"#tag\""},
      {"a#b", "\"a#b\""},
      {"[x]", "\"[x]\""},
      {"{x}", "\"{x}\""},
      {"a,b", "\"a,b\""},
      {"it's", "\"it's\""},
      {"&a", "\"&a\""},
      {"*a", "\"*a\""},
      {"!x", "\"!x\""},
      {"|", "\"|\""},
      {">", "\">\""},
      {"@x", "\"@x\""},
      {"`x`", "\"`x`\""},
      {"%x", "\"%x\""},
      {"?", "\"?\""},
      {"+x", "\"+x\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"x\xEF\xBB\xBFy", "\"x\xEF\xBB\xBFy\""},
      // The five escapes.
      {"line\n", "\"line\\n\""},
      {"a\nb", "\"a\\nb\""},
      {"a\tb", "\"a\\tb\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"\"\\", "\"\\\"\\\\\""},
      // Characters the reader refuses raw or folds like a line break travel escaped.
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"\x01", "\"\\x01\""},
      {"\x1B[0m", "\"\\x1B[0m\""},
      {"\x7F", "\"\\x7F\""},
      {"a\xC2\x85z", "\"a\\x85z\""},
      {"\xC2\x9F", "\"\\x9F\""},
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"a\xE2\x80\xA8z", "\"a\\u2028z\""},
      {"a \xE2\x80\xA9 z", "\"a \\u2029 z\""},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\"\\uFFFE\\uFFFF\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  return cases;
}

TEST(YamlScalar, PlainOrQuoted) {
  for (const auto& c : scalar_cases()) EXPECT_EQ(yaml_scalar(c.in), c.out) << "in: " << c.in;
}

// Whatever the choice, the reader gives back the same text, after a key and inside a list entry.
TEST(YamlScalar, ReadsBackAsTheSameText) {
  for (const auto& c : scalar_cases()) {
    const std::string scalar = yaml_scalar(c.in);
    for (const std::string& doc : {"k: " + scalar + "\n", "- name: " + scalar + "\n  other: x\n"}) {
      auto v = parse_yaml_value(doc);
      ASSERT_TRUE(v.ok()) << doc << ": " << v.error().message;
      const YamlValue* s = v->is_sequence() ? v->as_sequence().at(0).find("name") : v->find("k");
      ASSERT_NE(s, nullptr) << doc;
      ASSERT_TRUE(s->is_string()) << doc;
      EXPECT_EQ(s->as_string(), c.in) << doc;
    }
  }
}

// The plain-looking texts that get quotes would not read back as text without them.
TEST(YamlScalar, QuotesWhatReadsAsAnotherType) {
  for (std::string t : {"~", "null", "NULL", "true", "False", "42", "-7", "3.14", "1e3", ".5",
                        "0x1F", "0o7", "0b101", ".inf", "-.inf", ".NaN", "+1"}) {
    EXPECT_FALSE(resolve_plain_scalar(t).is_string()) << t;
    EXPECT_EQ(yaml_scalar(t), "\"" + t + "\"");
  }
}

// Why those characters are escaped and "-" is quoted: written raw, the reader refuses them or
// folds them like line breaks.
TEST(YamlScalar, RawFormsWouldNotReadBack) {
  for (std::string raw : {"\"a\x01z\"", "\"a\x7Fz\"", "\"\xEF\xBF\xBE\"", "-"}) {
    EXPECT_FALSE(parse_yaml_value("k: " + raw + "\n").ok()) << raw;
  }
  for (std::string text : {"a\xC2\x85z", "a \xE2\x80\xA8 z"}) {
    auto v = parse_yaml_value("k: \"" + text + "\"\n");
    ASSERT_TRUE(v.ok());
    EXPECT_NE(v->find("k")->as_string(), text);
  }
}

TEST(YamlScalar, RuleOrder) {
  // The word list wins before the plain set: ".inf" is made of plain bytes.
  EXPECT_EQ(yaml_scalar(".inf"), "\".inf\"");
  // The number tests win before the plain set: "1_000" and "0b1" are made of plain bytes.
  EXPECT_EQ(yaml_scalar("1_000"), "\"1_000\"");
  EXPECT_EQ(yaml_scalar("0b1"), "\"0b1\"");
  // The number tests only run when a digit is present.
  EXPECT_EQ(yaml_scalar("._"), "._");
}

TEST(StripUnderscores, RemovesEveryUnderscore) {
  EXPECT_EQ(strip_underscores(""), "");
  EXPECT_EQ(strip_underscores("___"), "");
  EXPECT_EQ(strip_underscores("_1_000_"), "1000");
  EXPECT_EQ(strip_underscores("a b"), "a b");
}

}  // namespace
}  // namespace kelvo
