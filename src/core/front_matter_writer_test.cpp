#include "core/front_matter_writer.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

std::string title_yaml(std::string_view title) {
  FrontMatterEmitter e;
  e.text("title", title);
  auto r = e.finish();
  EXPECT_TRUE(r.ok()) << r.error();
  return r ? *r : std::string();
}

TEST(FrontMatterStyle, PlainTextThatReadsAsAnotherType) {
  const char* quoted[] = {"",        "~",
                          "null",    "Null",
                          "NULL",    "true",
                          "True",    "TRUE",
                          "false",   "False",
                          "FALSE",   "0",
                          "42",      "-7",
                          "+7",      "007",
                          "-007",    "0x1f",
                          "0o17",    "0b101",
                          "-0x1f",   "+0b1",
                          "1.5",     ".5",
                          "5.",      "1e3",
                          "-2.5E-3", ".inf",
                          "+.Inf",   "-.INF",
                          ".nan",    ".NaN",
                          "1e-999",  "123456789012345678901234567890"};
  for (const char* t : quoted) EXPECT_TRUE(plain_reads_as_other_type(t)) << t;
  const char* plain[] = {"yes",   "on",   "no",  "main",  "0x", "0xg",   "+-1",
                         "--1",   "0x-1", ".",   "e3",    "1e", "1.5.2", "+.nan",
                         "1e999", "inf",  "nan", "1_000", " 1", "1 ",    "0X1F"};
  for (const char* t : plain) EXPECT_FALSE(plain_reads_as_other_type(t)) << t;
}

TEST(FrontMatterStyle, TitlesWrittenInTheirStyle) {
  struct Case {
    std::string title;
    std::string yaml;
  };
  const std::vector<Case> cases = {
      {"null", "title: 'null'\n"},
      {"true", "title: 'true'\n"},
      {"42", "title: '42'\n"},
      {"1.5", "title: '1.5'\n"},
      {"007", "title: '007'\n"},
      {"0x1f", "title: '0x1f'\n"},
      {"", "title: ''\n"},
      {"yes", "title: yes\n"},
      {"on", "title: on\n"},
      {"main", "title: main\n"},
      {"a: b", "title: 'a: b'\n"},
      {"[x", "title: '[x'\n"},
      {"# x", "title: '# x'\n"},
      {"- x", "title: '- x'\n"},
      {"it's", "title: it's\n"},
      {"'quoted'", "title: '''quoted'''\n"},
      {"a\tb", "title: \"a\\tb\"\n"},
      {"a\nb", "title: |-\n  a\n  b\n"},
      {"a\nb\n", "title: |\n  a\n  b\n"},
      {"a \nb", "title: \"a \\nb\"\n"},  // a space before the break rules out a block
      {"\x01", "title: \"\\x01\"\n"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93",
       "title: Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93\n"},
      {std::string(300, 'w') + " end", "title: " + std::string(300, 'w') + " end\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_yaml(c.title), c.yaml) << c.title;
}

TEST(FrontMatterEmitter, ListsBooleansAndNulls) {
  FrontMatterEmitter e;
  e.text("id", "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f");
  e.list("labels", {});
  e.list("assignees", {"ann", "007", "a: b"});
  e.boolean("draft", false);
  e.boolean("applied", true);
  e.optional_text("milestone", std::nullopt);
  e.optional_text("ci", std::string("null"));
  auto r = e.finish();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "id: 5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f\n"
            "labels: []\n"
            "assignees:\n"
            "- ann\n"
            "- '007'\n"
            "- 'a: b'\n"
            "draft: false\n"
            "applied: true\n"
            "milestone: null\n"
            "ci: 'null'\n");
}

TEST(FrontMatterEmitter, InvalidUtf8IsAnErrorNotOutput) {
  FrontMatterEmitter e;
  e.text("title", "ok");
  e.text("body", "bad \xff byte");
  e.text("later", "ignored");
  auto r = e.finish();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

TEST(FrontMatterEmitter, EntityFileText) {
  EXPECT_EQ(entity_file_text("a: b\n", "body"), "---\na: b\n---\nbody");
  EXPECT_EQ(entity_file_text("a: b", ""), "---\na: b\n---\n");
  EXPECT_EQ(entity_file_text("", "\nx\n"), "---\n\n---\n\nx\n");
}

}  // namespace
}  // namespace kelvo
