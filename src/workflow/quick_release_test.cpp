#include "workflow/quick_release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/entity.h"
#include "core/quick_yaml.h"
#include "core/record_files.h"
#include "testing/quick_compare.h"

namespace kelvo {
namespace {

constexpr const char* kTs = "2026-12-11T01:44:25.123456789Z";

using Outcome = test_support::QuickOutcome;
const std::vector<std::string> kNoWarnings;

// The quick reader on a front matter, compared with the full parse of the same file: where
// the quick reader answers, the full parse must load the same record with no warnings.
Outcome compare(const std::string& fm) {
  const std::string text = "---\n" + fm + "---\nnotes\n";
  auto split = quick_stand_in(text, "r.md");
  if (!split || !*split) return {};
  auto quick = quick_read_release((*split)->front_matter, "r.md");
  if (!quick) return {};
  return test_support::compare_with_full(parse_release_text(text, "r.md"), *quick, &kNoWarnings,
                                         std::nullopt);
}

TEST(QuickReadRelease, ReadsWhatTheWriterWrites) {
  for (const std::optional<std::string>& title :
       {std::optional<std::string>(), std::optional<std::string>("First: the one"),
        std::optional<std::string>("123"), std::optional<std::string>("null"),
        std::optional<std::string>("it's")}) {
    for (const std::optional<std::string>& sha :
         {std::optional<std::string>(), std::optional<std::string>("0123456"),
          std::optional<std::string>("1e5"), std::optional<std::string>("abc1234")}) {
      ReleaseRec rec{"v1.0", title, kTs, sha};
      auto yaml = release_front_matter(rec);
      ASSERT_TRUE(yaml.ok());
      const Outcome o = compare(*yaml);
      EXPECT_TRUE(o.agree) << o.why << "\n" << *yaml;
      auto quick = quick_read_release(*yaml, "r.md");
      // Whatever the writer quotes, the quick reader reads back; what it leaves plain and
      // the YAML layer would read as something else than text is never written plain.
      ASSERT_TRUE(quick.has_value()) << *yaml;
      EXPECT_EQ(*quick, rec) << *yaml;
    }
  }
}

TEST(QuickReadRelease, AgreesWithTheFullParse) {
  const std::vector<std::string> versions = {
      "version: v1.0",   "version: 'v2'", "version: \"v3\"", "version: 1.0",  "version: '1.0'",
      "version: null",   "version: ~",    "version:",        "version: true", "version: [v1]",
      "version: v1 # c", "version: a: b", "version: -x",     "version: 0x10", ""};
  const std::vector<std::string> titles = {"title: First",
                                           "title: 'A: b'",
                                           "title: \"q\"",
                                           "title: 12",
                                           "title: '12'",
                                           "title: null",
                                           "title: ~",
                                           "title:",
                                           "title: yes",
                                           "title: .inf",
                                           "title: x:",
                                           "title: - x",
                                           "title: Grüße",
                                           "title: a#b",
                                           "title: a # c",
                                           "title: |",
                                           "title: &a x",
                                           "title: *a",
                                           "title: it''s",
                                           "title: x\xC2\xA0",
                                           "title: 'a' b",
                                           "title: {a: 1}",
                                           ""};
  const std::vector<std::string> createds = {std::string("created: ") + kTs,
                                             std::string("created: '") + kTs + "'",
                                             "created: 2024-01-02T00:00:00Z",
                                             "created: 2024-13-02T00:00:00Z",
                                             "created: yesterday",
                                             "created: 2024-01-02",
                                             "created: 5",
                                             "created:",
                                             ""};
  const std::vector<std::string> shas = {
      "sha: abc1234", "sha: '0123456'", "sha: 0123456", "sha: 1e5", "sha: 1a2b3c4", "sha: 0x1f",
      "sha: null",    "sha:",           "sha: 12_3",    "sha: .5",  "sha: +1",      ""};
  const std::vector<std::string> extras = {"",
                                           "foo: bar",
                                           "schema: v1",
                                           "schema: v0",
                                           "title: again",
                                           "version: v9",
                                           "# comment",
                                           " indented: x",
                                           "...",
                                           "--- x",
                                           "k:v",
                                           "- item",
                                           "%TAG x",
                                           "foo:\n  bar: 1",
                                           "bar: y\r",
                                           "foo: a\rb",
                                           "x\ty: 1",
                                           "sha: again",
                                           "created: " + std::string(kTs)};

  const int rounds = 30000;
  const auto tally = test_support::compare_over_drawn(
      {versions, titles, createds, shas}, extras,
      {.seed = 20261212, .rounds = rounds, .most_extras = 1, .shuffle_every = 5}, compare);
  EXPECT_EQ(tally.disagreements, 0);
  EXPECT_GT(tally.quick, rounds / 20) << tally.quick;
}

}  // namespace
}  // namespace kelvo
