#include "workflow/quick_pr.h"

#include <gtest/gtest.h>

#include "core/front_matter_writer.h"
#include "core/record_files.h"
#include "testing/quick_compare.h"

namespace kelvo {
namespace {

constexpr const char* kIssue = "11111111-1111-4111-8111-111111111111";
using namespace test_support;

// Reads the same front matter with the quick reader and with the full parse. The quick
// reader may give up; when it does not, it must agree with the full parse exactly.
Outcome compare(const std::string& fm) {
  auto q = quick_read_pr(fm, "pr.md");
  if (!q) return {};
  return compare_with_full(parse_pr_text("---\n" + fm + "---\nbody\n", "pr.md"), q->pr, nullptr,
                           q->schema_warning);
}

// What `pr create`, `pr close` and the gates write must take the quick path: that is what
// makes the list fast.
TEST(QuickReadPr, ReadsWhatTheWriterWrites) {
  const std::vector<std::string> titles = {
      "Fix the parser", "feat",   "it's broken", "null", "42", "",
      "a # b",          "- dash", "ends:",       "x\"y"};
  const std::vector<std::vector<std::string>> issue_lists = {{}, {kIssue}, {kIssue, kId}};
  const std::vector<std::optional<std::string>> cis = {std::nullopt, "pass", "fail", "running",
                                                       "cancelled"};
  int quick = 0, total = 0;
  for (const auto& title : titles) {
    for (const auto& issues : issue_lists) {
      for (const auto& ci : cis) {
        for (bool draft : {false, true}) {
          Pr pr;
          pr.id = kId;
          pr.title = title;
          pr.state = draft ? "merged" : "open";
          pr.base = "main";
          pr.head = title.empty() ? "fix.patch" : "feat/x";
          pr.draft = draft;
          pr.issues = issues;
          pr.ci = ci;
          pr.created = kTs;
          if (ci) pr.updated = kTs;
          auto yaml = pr_front_matter(pr);
          ASSERT_TRUE(yaml.ok());
          const std::string fm = *yaml;
          Outcome o = compare(fm);
          EXPECT_TRUE(o.agree) << o.why << "\n" << fm;
          ++total;
          quick += o.quick;
          if (title == "Fix the parser" || title == "feat") {
            EXPECT_TRUE(o.quick) << fm;
            auto q = quick_read_pr(fm, "pr.md");
            if (q) {
              EXPECT_EQ(q->pr, pr);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(quick, total / 2) << quick << " of " << total;
}

// A generated table of hand-written front matters: every slot takes one of many spellings,
// plain, quoted, odd or broken, and extra lines are mixed in.
TEST(QuickReadPr, AgreesWithTheFullParse) {
  const std::vector<std::string> ids = {std::string("id: ") + kId,
                                        std::string("id: '") + kId + "'",
                                        std::string("id: ") + kId + " # c",
                                        "id: 5F0C1D2E-3A4B-4C5D-8E6F-7A8B9C0D1E2F",
                                        "id: named-dir",
                                        "id:",
                                        ""};
  const std::vector<std::string> titles = {
      "title: Fix it", "title: 'Fix: it'", "title: \"quoted\"", "title: 123",
      "title: null",   "title: true",      "title: a: b",       "title:",
      "title: ' p '",  "title: Grüße",     "title: a # c",      "title: [a]",
      "title: .5",     "title: |",         "title: &a x",       ""};
  const std::vector<std::string> states = {"state: open",  "state: 'closed'", "state: merged",
                                           "state: draft", "state: Open",     ""};
  const std::vector<std::string> bases = {"base: main", "base: 'v1.0'", "base: 1.0", "base: ~",
                                          "base:",      "base: [main]", "base: a:b", ""};
  const std::vector<std::string> heads = {"head: feat",   "head: fix.patch", "head: feat/x",
                                          "head: 'true'", "head: true",      "head: -x",
                                          "head: - x",    "head: /abs/p",    ""};
  const std::vector<std::string> drafts = {
      "draft: false", "draft: true", "draft: True", "draft: yes",       "draft: 'true'",
      "draft:",       "draft: null", "draft: 1",    "draft: false # c", ""};
  const std::vector<std::string> issue_lists = {
      "issues: []",
      std::string("issues: [") + kIssue + "]",
      std::string("issues:\n- ") + kIssue,
      std::string("issues:\n  - ") + kIssue + "\n  - " + kId,
      "issues: [x]",
      "issues:",
      "issues: ~",
      std::string("issues: ['") + kIssue + "']",
      std::string("issues:\n  - ") + kIssue + "\n    - x",
      "issues: [1]",
      ""};
  const std::vector<std::string> cis = {
      "ci: null",   "ci: pass", "ci: 'fail'",    "ci:",        "ci: running", "ci: ~",
      "ci: 'null'", "ci: PASS", "ci: cancelled", "ci: [pass]", "ci: 1",       ""};
  // Every spelling of the other readers' tables but the date alone.
  std::vector<std::string> createds = test_support::created_lines();
  createds.erase(createds.end() - 2);
  const std::vector<std::string> updateds = {"updated: null",
                                             std::string("updated: ") + kTs,
                                             "updated:",
                                             "updated: 'null'",
                                             "updated: NULL",
                                             "updated: 5",
                                             ""};
  std::vector<std::string> extras = test_support::odd_key_lines();
  extras.insert(extras.end(),
                {"k:v", " indented: x", "- item", "schema:", "foo: {a: 1}",
                 "schema: " + std::string(40, 'w'), "bar: y\r", "x\ty: 1", "foo: a\rb",
                 "foo: \xC2\x85", "draft: true", "issues: []", std::string(1025, 'k') + ": x"});

  // Each list starts with well-formed spellings; they are picked more often, so that whole
  // front matters the quick reader accepts are common, and so are near misses.
  const int rounds = 30000;
  const auto tally = test_support::compare_over_drawn(
      {ids, titles, states, bases, heads, drafts, issue_lists, cis, createds, updateds}, extras,
      {.seed = 20261212, .rounds = rounds, .common = 2}, compare);
  EXPECT_EQ(tally.disagreements, 0);
  EXPECT_GT(tally.quick, rounds / 20) << tally.quick;
}

TEST(QuickReadPr, SchemaWarningAsTheFullParse) {
  const std::string fm = std::string("id: ") + kId +
                         "\ntitle: t\nstate: open\nbase: main\nhead: h\nfoo: 1\ncreated: " + kTs +
                         "\nschema: v0-with-a-rather-long-name-that-is-cut\n";
  auto q = quick_read_pr(fm, "pr.md");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->schema_warning,
            "pr.md: older schema `v0-with-a-rather-long-name-that-`, continuing");
  EXPECT_TRUE(compare(fm).agree);
}

}  // namespace
}  // namespace kelvo
