#include "tracker/quick_task.h"

#include <gtest/gtest.h>

#include "core/entity.h"
#include "testing/quick_compare.h"
#include "tracker/task.h"

namespace kelvo {
namespace {

constexpr const char* kLink = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";

using namespace test_support;

// Reads the same front matter with the quick reader and with the full parse. The quick
// reader may give up; when it does not, it must agree with the full parse exactly.
Outcome compare(const std::string& fm) {
  auto full = parse_entity_text<Task>("---\n" + fm + "---\nbody\n", "t.md", kTaskFileKeys);
  auto q = quick_read_task(fm, "t.md");
  if (!q) {
    Outcome o;
    o.full_ok = full.ok();
    return o;
  }
  return compare_with_full(full, q->task, &q->warnings, q->schema_warning);
}

std::string front_matter_of(const std::string& file) {
  auto split = split_front_matter("t.md", file);
  EXPECT_TRUE(split.ok()) << file;
  return split ? std::string(split->front_matter) : std::string();
}

// Every task file the writer produces must take the quick path where its values are plain:
// that is what makes the list fast; the rest must still agree.
TEST(QuickReadTask, ReadsWhatTheWriterWrites) {
  const std::vector<std::string> titles = {"Fix the parser",
                                           "Crash: empty input",
                                           "it's broken",
                                           "null",
                                           "42",
                                           "007",
                                           "",
                                           "  padded  ",
                                           "Grüße aus Köln",
                                           "a # b",
                                           "[bracket",
                                           "- dash",
                                           "ends:",
                                           "x\"y",
                                           "#hash",
                                           "true",
                                           "tab\there"};
  const std::vector<std::optional<std::string>> links = {
      std::nullopt, kLink, "not a uuid", "a: b", "it's", "[x", "tab\tin", "x # y"};
  const std::vector<std::optional<std::string>> assignees = {std::nullopt, "ann", "null", "1.5",
                                                             "with space"};
  int quick = 0, total = 0;
  for (const auto& title : titles) {
    for (const auto& link : links) {
      for (const auto& assignee : assignees) {
        for (const char* status : {"todo", "done"}) {
          Task t;
          t.id = kId;
          t.title = title;
          t.status = status;
          t.assignee = assignee;
          t.created = kTs;
          if (std::string_view(status) == "done") t.updated = t.closed = kTs;
          const std::string fm = front_matter_of(render_task_file(t, link, "body\n"));
          Outcome o = compare(fm);
          EXPECT_TRUE(o.agree) << o.why << "\n" << fm;
          ++total;
          quick += o.quick;
        }
      }
    }
  }
  EXPECT_GT(quick, total / 2) << quick << " of " << total;
  // The common form: plain title, a link or none, no assignee.
  for (const auto& link : {std::optional<std::string>(), std::optional<std::string>(kLink)}) {
    Task t{kId, "Fix the parser", "doing", std::nullopt, kTs, kTs, std::nullopt};
    const std::string fm = front_matter_of(render_task_file(t, link, ""));
    Outcome o = compare(fm);
    EXPECT_TRUE(o.quick && o.agree) << o.why << "\n" << fm;
  }
}

// Hand-picked front matters around the edges of what the quick reader takes. `quick` says
// whether it must take it; whatever it takes must agree with the full parse, and whatever
// the full parse refuses it must leave.
TEST(QuickReadTask, EdgeCases) {
  const std::string base =
      std::string("id: ") + kId + "\ntitle: T\nstatus: todo\ncreated: " + kTs + "\n";
  struct Case {
    std::string fm;
    bool quick;
  };
  const std::vector<Case> cases = {
      {base, true},
      {base + "issue: " + kLink + "\n", true},
      {base + "issue: null\n", true},
      {base + "issue: 'it''s'\n", true},
      {base + "issue:\n", true},
      {base + "assignee: ann\n", true},
      {base + "assignee:\n", true},
      {base + "assignee: ~\n", true},
      {base + "updated: null\nclosed: ~\n", true},
      {base + "updated: " + kTs + " # when\n", true},
      {base + "schema: v1\n", true},
      {base + "schema: v0\n", true},
      {base + "foo: bar\n", true},
      {base + "\n\n", true},
      // Duplicate keys: the YAML layer refuses them.
      {base + "title: again\n", false},
      {base + "issue: a\nissue: b\n", false},
      {base + "foo: 1\nfoo: 2\n", false},
      // Long keys: libyaml takes a key of at most 1,024 characters.
      {base + std::string(1024, 'k') + ": x\n", true},
      {base + std::string(1025, 'k') + ": x\n", false},
      {base + std::string(5000, 'k') + ": x\n", false},
      // Comments and odd white space.
      {"# head\n" + base, false},
      {base + "  # indented comment\n", false},
      {base + "foo: x # note\n", true},
      {base + "foo: x#note\n", true},
      {base + "foo:\tx\n", false},
      {base + "foo: x\t\n", false},
      {base + " foo: x\n", false},
      {base + "foo : x\n", false},
      {base + "foo:x\n", false},
      {base + "foo: x \n", true},
      {base + "foo: x\r\n", true},
      {base + "foo: a\rb\n", false},
      {base + "foo: x\xC2\xA0\n", false},
      {base + "foo: \xC2\x85\n", false},
      {base + "foo: \xE2\x80\xA8\n", false},
      {base + "foo: \xEF\xBB\xBF"
              "x\n",
       false},
      // Invalid UTF-8, which the YAML reader refuses.
      {base + "foo: \xFF\n", false},
      {base + "title2: \xC3\n", false},
      {base + "foo: \xED\xA0\x80\n", false},
      // Values the YAML layer reads as something other than text, or refuses.
      {base + "assignee: 12\n", false},
      {base + "assignee: true\n", false},
      {base + "assignee: [a]\n", false},
      {base + "updated: 5\n", false},
      {base + "closed: yesterday\n", false},
      {base + "issue: [x\n", false},
      {base + "issue: {a: 1}\n", false},
      {base + "issue: a: b\n", false},
      {base + "foo: &a x\n", false},
      {base + "foo: *a\n", false},
      {base + "foo: |\n", false},
      {base + "foo:\n  - a\n", false},
      {base + "- item\n", false},
      {base + "...\n", false},
      {base + "--- x\n", false},
      {base + "1: x\n", false},
      {base + "null: x\n", false},
      {base + "schema: 2\n", false},
      {base + "schema:\n", false},
      // Records the validator refuses.
      {std::string("id: ") + kId + "\ntitle: T\nstatus: Todo\ncreated: " + kTs + "\n", false},
      {std::string("id: x\ntitle: T\nstatus: todo\ncreated: ") + kTs + "\n", false},
      {std::string("id: ") + kId + "\ntitle: T\nstatus: todo\ncreated: 2026-13-01T00:00:00Z\n",
       false},
      {std::string("id: ") + kId + "\nstatus: todo\ncreated: " + kTs + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Outcome o = compare(c.fm);
    EXPECT_TRUE(o.agree) << o.why << "\n" << c.fm;
    EXPECT_EQ(o.quick, c.quick) << c.fm;
    if (!o.full_ok) {
      EXPECT_FALSE(o.quick) << c.fm;
    }
  }
}

// A generated table of hand-written front matters: every slot takes one of many spellings,
// plain, quoted, odd or broken, and extra lines are mixed in.
TEST(QuickReadTask, AgreesWithTheFullParse) {
  const std::vector<std::string> ids = test_support::id_lines();
  const std::vector<std::string> titles = {"title: Fix it",
                                           "title: 'Fix: it'",
                                           "title: \"quoted\"",
                                           "title: it''s",
                                           "title: 'it''s'",
                                           "title: a: b",
                                           "title: 123",
                                           "title: '123'",
                                           "title: null",
                                           "title: ~",
                                           "title: true",
                                           "title: yes",
                                           "title: -x",
                                           "title: - x",
                                           "title: x:",
                                           "title:",
                                           "title: ' pad '",
                                           "title: Grüße",
                                           "title: x\xC2\xA0",
                                           "title: a # c",
                                           "title: a#b",
                                           "title: [a]",
                                           "title: .5",
                                           "title: 0x1f",
                                           "title: 'a' # c",
                                           "title: \"a\\\"b\"",
                                           "title: ?x",
                                           "title: |",
                                           "title: &a x",
                                           "title: *a",
                                           ""};
  const std::vector<std::string> statuses = {"status: todo",
                                             "status: 'doing'",
                                             "status: done",
                                             "status: blocked",
                                             "status: bogus",
                                             "status: Todo",
                                             ""};
  const std::vector<std::string> links = {std::string("issue: ") + kLink,
                                          std::string("issue: \"") + kLink + "\"",
                                          "issue: null",
                                          "issue:",
                                          "issue: 'a: b'",
                                          "issue: a: b",
                                          "issue: [x",
                                          "issue: [a, b]",
                                          "issue: 12",
                                          "issue:\n  - x",
                                          ""};
  const std::vector<std::string> assignees = {"assignee: ann",
                                              "assignee: 'ann'",
                                              "assignee: ~",
                                              "assignee:",
                                              "assignee: null",
                                              "assignee: 1.5",
                                              "assignee: true",
                                              "assignee: [a]",
                                              "assignee: -x",
                                              "assignee: a # c",
                                              ""};
  const std::vector<std::string> createds = test_support::created_lines();
  const std::vector<std::string> stamps = {
      std::string(": ") + kTs, ": null", ":", ": ~", ": 'null'", ": 5", ": 2026-12-11", ""};
  const std::vector<std::string> extras =
      test_support::extra_lines("issue: again", {"foo: \xFF", "foo: \xE2\x80"});

  // The two stamps take the same spellings, each under its own key.
  const auto stamped = [&](const std::string& key) {
    std::vector<std::string> lines;
    for (const std::string& s : stamps) lines.push_back(s.empty() ? s : key + s);
    return lines;
  };
  // Each list starts with well-formed spellings; they are picked more often, so that whole
  // front matters the quick reader accepts are common, and so are near misses.
  const int rounds = 40000;
  const auto tally = test_support::compare_over_drawn(
      {ids, titles, statuses, links, assignees, createds, stamped("updated"), stamped("closed")},
      extras, {.seed = 20261212, .rounds = rounds}, compare);
  EXPECT_EQ(tally.disagreements, 0);
  EXPECT_EQ(tally.quick_on_refused, 0);
  // The table is built so that a fair share of it is plain enough for the quick path.
  EXPECT_GT(tally.quick, rounds / 20) << tally.quick;
}

TEST(QuickReadTask, GivesTheWarningsOfTheFullParse) {
  std::string fm = std::string("id: ") + kId + "\ntitle: t\nstatus: todo\nfoo: 1\nissue: " + kLink +
                   "\nbar: x\ncreated: " + kTs +
                   "\nschema: v0-with-a-rather-long-name-that-is-cut\n";
  auto q = quick_read_task(fm, "t.md");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->warnings, (std::vector<std::string>{"unknown field `foo`", "unknown field `bar`"}));
  EXPECT_EQ(q->schema_warning, "t.md: older schema `v0-with-a-rather-long-name-that-`, continuing");
  EXPECT_TRUE(compare(fm).agree);
  // Past sixteen unknown keys the full parse stops warning; so does the quick reader.
  std::string many = std::string("id: ") + kId + "\ntitle: t\nstatus: todo\ncreated: " + kTs + "\n";
  for (int i = 0; i < 20; ++i) many += "k" + std::to_string(i) + ": v\n";
  q = quick_read_task(many, "t.md");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->warnings.size(), 16u);
  EXPECT_TRUE(compare(many).agree);
}

}  // namespace
}  // namespace kelvo
