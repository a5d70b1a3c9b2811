#include "tracker/quick_issue.h"

#include <gtest/gtest.h>

#include "core/front_matter_writer.h"
#include "core/record_files.h"
#include "testing/quick_compare.h"

namespace kelvo {
namespace {

TEST(QuickScalar, Forms) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: not simple
    bool plain;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"  abc def  ", "abc def", true},
      {"abc # note", "abc", true},
      {"abc#x", "abc#x", true},
      {"a:b", "a:b", true},
      {"'it''s'", "it's", false},
      {"' padded '", " padded ", false},
      {"\"dq\"", "dq", false},
      {"''", "", false},
      {"\"\"", "", false},
      {"", nullptr, false},
      {"   ", nullptr, false},
      {"# only a comment", nullptr, false},
      {"'a'b'", nullptr, false},
      {"'a' # c", nullptr, false},
      {"\"a\\tb\"", nullptr, false},
      {"\"a\"b\"", nullptr, false},
      {"'", nullptr, false},
      {"a: b", nullptr, false},
      {"a:", nullptr, false},
      {"[a]", nullptr, false},
      {"{a: b}", nullptr, false},
      {"&x a", nullptr, false},
      {"*x", nullptr, false},
      {"!tag a", nullptr, false},
      {"|", nullptr, false},
      {">", nullptr, false},
      {"?x", nullptr, false},
      {"- x", nullptr, false},
      {"-", nullptr, false},
      {": x", nullptr, false},
      {"-x", "-x", true},
      {"@x", nullptr, false},
      {"`x", nullptr, false},
      {"%x", nullptr, false},
      {",x", nullptr, false},
      {"x\xC2\xA0", nullptr, false},  // ends in a no-break space the YAML layer would keep
  };
  for (const auto& c : cases) {
    auto s = quick_scalar(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(s) << c.in;
      continue;
    }
    ASSERT_TRUE(s) << c.in;
    EXPECT_EQ(s->text, c.text) << c.in;
    EXPECT_EQ(s->plain, c.plain) << c.in;
  }
}

TEST(QuickFlowList, Forms) {
  auto texts = [](std::string_view inner) -> std::optional<std::vector<std::string>> {
    auto items = quick_flow_list(inner);
    if (!items) return std::nullopt;
    std::vector<std::string> out;
    for (auto& i : *items) out.push_back(i.text);
    return out;
  };
  EXPECT_EQ(texts(""), std::vector<std::string>{});
  EXPECT_EQ(texts(" "), std::vector<std::string>{});
  EXPECT_EQ(texts("a, b ,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(texts("two words"), std::vector<std::string>{"two words"});
  for (const char* bad : {"a,", "a,,b", ",a", "'a'", "\"a\"", "a # c", "[a]", "{a}", "a:b"}) {
    EXPECT_FALSE(texts(bad)) << bad;
  }
}

using namespace test_support;

// The quick reader may give up; when it does not, it must agree with the full parse exactly.
Outcome compare(const std::string& fm) {
  auto q = quick_read_issue(fm, "issue.md");
  if (!q) return {};
  return compare_with_full(parse_issue_text("---\n" + fm + "---\nbody\n", "issue.md"), q->issue,
                           &q->warnings, q->schema_warning);
}


// Every front matter the writer produces must take the quick path: that is what makes the
// list fast.
TEST(QuickReadIssue, ReadsWhatTheWriterWrites) {
  const std::vector<std::string> titles = {
      "Fix the parser", "Crash: empty input", "it's broken", "null",     "42",     "007",   "",
      "  padded  ",     "Grüße aus Köln",     "a # b",       "[bracket", "- dash", "ends:", "x\"y",
      "#hash"};
  const std::vector<std::vector<std::string>> lists = {
      {}, {"bug"}, {"bug", "ui"}, {"null", "1.5"}, {"with space", "it's"}, {"a: b"}};
  const std::vector<std::optional<std::string>> milestones = {std::nullopt, "beta", "null", ""};
  int quick = 0, total = 0;
  for (const auto& title : titles) {
    for (const auto& labels : lists) {
      for (const auto& ms : milestones) {
        for (bool updated : {false, true}) {
          FrontMatterEmitter e;
          e.text("id", kId);
          e.text("title", title);
          e.text("state", "open");
          e.list("labels", labels);
          e.list("assignees", labels);
          e.optional_text("milestone", ms);
          e.text("created", kTs);
          e.optional_text("updated", updated ? std::optional<std::string>(kTs) : std::nullopt);
          auto yaml = e.finish();
          ASSERT_TRUE(yaml.ok());
          Outcome o = compare(*yaml);
          EXPECT_TRUE(o.agree) << o.why << "\n" << *yaml;
          ++total;
          quick += o.quick;
        }
      }
    }
  }
  // The plain titles and lists (most of the table) must not fall back.
  EXPECT_GT(quick, total / 2) << quick << " of " << total;
  FrontMatterEmitter plain;
  plain.text("id", kId);
  plain.text("title", "Fix the parser");
  plain.text("state", "open");
  plain.list("labels", {"bug", "ui"});
  plain.list("assignees", {});
  plain.optional_text("milestone", std::nullopt);
  plain.text("created", kTs);
  plain.optional_text("updated", std::nullopt);
  auto yaml = plain.finish();
  ASSERT_TRUE(yaml.ok());
  EXPECT_TRUE(compare(*yaml).quick) << *yaml;
}

// A generated table of hand-written front matters: every slot takes one of many spellings,
// plain, quoted, odd or broken, and extra lines are mixed in.
TEST(QuickReadIssue, AgreesWithTheFullParse) {
  const std::vector<std::string> ids = test_support::id_lines();
  const std::vector<std::string> titles = {"title: Fix it",     "title: 'Fix: it'",
                                           "title: \"quoted\"", "title: it''s",
                                           "title: 'it''s'",    "title: a: b",
                                           "title: 123",        "title: '123'",
                                           "title: null",       "title: ~",
                                           "title: true",       "title: yes",
                                           "title: -x",         "title: - x",
                                           "title: x:",         "title:",
                                           "title: ' pad '",    "title: Grüße",
                                           "title: x\xC2\xA0",  "title: a # c",
                                           "title: a#b",        "title: [a]",
                                           "title: .5",         "title: 0x1f",
                                           "title: inf",        "title: 'a' # c",
                                           "title: \"a\\\"b\"", "title: ?x",
                                           "title: a'b",        "title: |",
                                           "title: >",          "title: &a x",
                                           "title: *a",         ""};
  const std::vector<std::string> states = {"state: open",
                                           "state: 'closed'",
                                           "state: archived",
                                           "state: in-progress",
                                           "state: bogus",
                                           "state: Open",
                                           ""};
  const std::vector<std::string> labels = {"labels: []",
                                           "labels: [ ]",
                                           "labels: [a, b]",
                                           "labels: [ a ,b ]",
                                           "labels: ['a']",
                                           "labels: [a,,b]",
                                           "labels: [a,]",
                                           "labels: [null]",
                                           "labels: [1]",
                                           "labels: [a # c]",
                                           "labels: [a, b] # c",
                                           "labels:\n  - a\n  - b",
                                           "labels:\n- a\n- b",
                                           "labels:\n  - a\n    - b",
                                           "labels:\n  - a\n\n  - b",
                                           "labels:\n  - 'q'",
                                           "labels:\n  - null",
                                           "labels:\n  - a: b",
                                           "labels:",
                                           "labels: ~",
                                           "labels: a",
                                           "labels: [a: b]",
                                           "labels:\n  # c\n  - a",
                                           "labels: [[a]]",
                                           ""};
  const std::vector<std::string> assignees = {
      "assignees: []",  "assignees: [ann]",  "assignees:\n  - ann\n  - bob",
      "assignees: ann", "assignees: [True]", ""};
  const std::vector<std::string> milestones = {"milestone: null",
                                               "milestone: ~",
                                               "milestone:",
                                               "milestone: 'null'",
                                               "milestone: beta",
                                               "milestone: 1.0",
                                               "milestone: true",
                                               "milestone: \"\"",
                                               "milestone: [a]",
                                               "milestone: beta # c",
                                               ""};
  const std::vector<std::string> createds = test_support::created_lines();
  const std::vector<std::string> updateds = {"updated: null", std::string("updated: ") + kTs,
                                             "updated:",      "updated: 'null'",
                                             "updated: ~",    "updated: NULL",
                                             "updated: 5",    ""};
  const std::vector<std::string> extras = test_support::extra_lines("labels: [dup]");

  // Each list starts with well-formed spellings; they are picked more often, so that whole
  // front matters the quick reader accepts are common, and so are near misses.
  const int rounds = 40000;
  const auto tally = test_support::compare_over_drawn(
      {ids, titles, states, labels, assignees, milestones, createds, updateds}, extras,
      {.seed = 20240611, .rounds = rounds}, compare);
  EXPECT_EQ(tally.disagreements, 0);
  // The table is built so that a fair share of it is plain enough for the quick path.
  EXPECT_GT(tally.quick, rounds / 20) << tally.quick;
}

TEST(QuickReadIssue, GivesTheWarningsOfTheFullParse) {
  std::string fm = std::string("id: ") + kId + "\ntitle: t\nstate: open\nfoo: 1\nbar: x\n" +
                   "created: " + kTs + "\nschema: v0-with-a-rather-long-name-that-is-cut\n";
  auto q = quick_read_issue(fm, "issue.md");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->warnings, (std::vector<std::string>{"unknown field `foo`", "unknown field `bar`"}));
  EXPECT_EQ(q->schema_warning,
            "issue.md: older schema `v0-with-a-rather-long-name-that-`, continuing");
  EXPECT_TRUE(compare(fm).agree);
}

}  // namespace
}  // namespace kelvo
