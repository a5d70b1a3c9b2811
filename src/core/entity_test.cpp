#include "core/entity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "core/text.h"
#include "core/yaml_tree.h"

namespace kelvo {
namespace {

constexpr const char* kId = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr const char* kTs = "2024-01-01T00:00:00.000000001Z";

std::string issue_front(std::string_view extra = "") {
  return std::string("id: ") + kId + "\ntitle: t\nstate: open\ncreated: " + kTs + "\n" +
         std::string(extra);
}

std::string issue_file(std::string_view extra = "", std::string_view body = "") {
  return "---\n" + issue_front(extra) + "---\n" + std::string(body);
}

std::string message(const CoreError& e) { return e.message(); }

template <typename T>
std::string load_error(std::string_view text, std::string_view label = "issue.md") {
  auto r = parse_entity_text<T>(text, label);
  return r ? "ok" : message(r.error());
}

std::string split_shown(std::string_view text) {
  auto r = split_front_matter("x.md", text);
  if (!r) return message(r.error());
  return "[" + std::string(r->front_matter) + "|" + std::string(r->body) + "]";
}

TEST(Entity, SplitFrontMatter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\na: 1\n---\nbody", "[a: 1\n|body]"},
      {"---   \r\na: 1\n---\n", "[a: 1\n|]"},
      {"--- \t\na: 1\n--- \r\n\nbody\n", "[a: 1\n|\nbody\n]"},
      {"---\n---\n", "[|]"},
      {"---\n---", "[|]"},
      {"---\na\n---\xc2\xa0\nb", "[a\n|b]"},
      {"---\na: 1\n---\nx\n---\ny", "[a: 1\n|x\n---\ny]"},
      {" ---\na\n---\n", "x.md: missing --- frontmatter"},
      {"----\na\n---\n", "x.md: missing --- frontmatter"},
      {"\xef\xbb\xbf---\na\n---\n", "x.md: missing --- frontmatter"},
      {"a\n---\n", "x.md: missing --- frontmatter"},
      {"", "x.md: missing --- frontmatter"},
      {"---", "x.md: missing --- frontmatter"},
      {"---\n", "x.md: missing --- frontmatter"},
      {"---\na: 1\n", "x.md: missing --- frontmatter"},
      {"---\na\n---x\n", "x.md: missing --- frontmatter"},
      // An indented fence in the middle is no fence; as the last line it closes.
      {"---\na: 1\n  ---\nb: 2\n---\nbody", "[a: 1\n  ---\nb: 2\n|body]"},
      {"---\na: 1\n  ---\nb: 2\n", "x.md: missing --- frontmatter"},
      {"---\na: 1\n  ---", "[a: 1\n  |]"},
      {"---\na: 1\n  ---\n", "[a: 1\n  |]"},
      {"---\na: 1\n  ---  \r\n", "[a: 1\n  |]"},
      {"---\n\t---\n", "[\t|]"},
      {"---\na: 1\n  ---\n\n", "x.md: missing --- frontmatter"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_shown(text), want) << text;
}

std::string caps(std::string_view fm) {
  if (auto r = check_indent_depth(fm, "x.md"); !r) return message(r.error());
  if (auto r = check_flow_and_alias_caps(fm, "x.md"); !r) return message(r.error());
  return "ok";
}

TEST(Entity, IndentCap) {
  const std::string deep = "x.md: nesting over depth cap";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(65, ' ') + "a: 1\n", "ok"},
      {std::string(66, ' ') + "a: 1\n", deep},
      {"a: 1\n" + std::string(66, ' '), deep},
      {"a: 1\n" + std::string(65, ' ') + "\r\n", "ok"},
      {"\t" + std::string(70, ' ') + "a\n", "ok"},
      {std::string(65, ' ') + "\t" + std::string(10, ' ') + "a\n", "ok"},
      {std::string(40, ' ') + "a\n" + std::string(40, ' ') + "b\n", "ok"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(caps(cases[i].first), cases[i].second) << i;
}

TEST(Entity, FlowAndAliasCaps) {
  const std::string deep = "x.md: nesting over depth cap";
  const std::string aliases = "x.md: alias count over cap";
  auto n = [](size_t count, char c) { return std::string(count, c); };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: " + n(32, '['), "ok"},
      {"a: " + n(33, '['), deep},
      {n(17, '[') + n(16, '{'), deep},
      {n(5, ']') + n(32, '['), "ok"},
      {n(20, '[') + n(20, ']') + n(32, '['), "ok"},
      {"a: \"" + n(33, '[') + "\"", "ok"},
      {"a: '" + n(33, '{') + "'", "ok"},
      {"a: \"x\\\"" + n(33, '['), deep},    // a backslash does not protect the quote
      {n(33, '[').insert(16, "\n"), deep},  // the counter runs across lines
      {n(100, '*'), "ok"},
      {n(101, '*'), aliases},
      {"a: \"" + n(101, '*') + "\"", "ok"},
      {"# " + n(101, '*') + "\n", aliases},
      {"a: it's " + n(101, '*') + "\n", "ok"},
      {"a: it's\nb: " + n(40, '[') + "\nc: '\n" + n(33, '['), deep},
      {n(101, '*') + n(33, '['), aliases},
      {n(33, '[') + n(101, '*'), deep},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(caps(cases[i].first), cases[i].second) << i;
}

TEST(Entity, ValueDepth) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"a", 0},
      {"[]", 1},
      {"{}", 1},
      {"a: [x]", 2},
      {"a: [x, [y]]\nb: z", 3},
      {"!t [[[1]]]", 0},
      {"a: !t [[1]]", 1},
      {"? [[[1]]]\n: x", 1},
  };
  for (const auto& [yaml, want] : cases) {
    auto v = parse_yaml_value(yaml);
    ASSERT_TRUE(v) << yaml;
    EXPECT_EQ(yaml_value_depth(*v), want) << yaml;
  }
  auto nested = [](size_t depth) {
    return "a: " + std::string(depth - 1, '[') + std::string(depth - 1, ']');
  };
  EXPECT_TRUE(parse_capped_yaml(nested(32), "x.md"));
  auto r = parse_capped_yaml(nested(33), "x.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "x.md: nesting over depth cap");
}

TEST(Entity, UnknownKeyWarnings) {
  std::string yaml;
  for (int i = 0; i < 20; ++i) yaml += "k" + std::to_string(i) + ": 1\n";
  auto v = parse_yaml_value("id: 1\n" + yaml);
  ASSERT_TRUE(v);
  auto w = unknown_field_warnings(*v, known_keys<Issue>());
  ASSERT_EQ(w.size(), 16u);
  EXPECT_EQ(w.front(), "unknown field `k0`");
  EXPECT_EQ(w.back(), "unknown field `k15`");

  v = parse_yaml_value("1: a\nid: b\n!t title: c\n[x]: d\nschema: 2\nzz: e\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(unknown_field_warnings(*v, known_keys<Issue>()),
            (std::vector<std::string>{"unknown field `?`", "unknown field `?`", "unknown field `?`",
                                      "unknown field `zz`"}));
  v = parse_yaml_value("!rec\nzz: 1\nschema: v0\n");
  ASSERT_TRUE(v);
  EXPECT_TRUE(unknown_field_warnings(*v, known_keys<Issue>()).empty());
  EXPECT_FALSE(schema_warning(*v, "x.md"));
}

TEST(Entity, SchemaWarning) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"schema: v1", std::nullopt},
      {"a: 1", std::nullopt},
      {"schema: 2", std::nullopt},
      {"schema: ~", std::nullopt},
      {"schema: [v0]", std::nullopt},
      {"schema: !t v0", std::nullopt},
      {"schema: V1", "x.md: older schema `V1`, continuing"},
      {"schema: ''", "x.md: older schema ``, continuing"},
      {"schema: \"a\\r\\nb \"", "x.md: older schema `ab `, continuing"},
      {"schema: " + std::string(50, 'z'),
       "x.md: older schema `" + std::string(32, 'z') + "`, continuing"},
      {"schema: \"" + std::string(31, 'z') + "\\n\xc3\xa9\xc3\xa9\"",
       "x.md: older schema `" + std::string(31, 'z') + "\xc3\xa9`, continuing"},
  };
  for (const auto& [yaml, want] : cases) {
    auto v = parse_yaml_value(yaml);
    ASSERT_TRUE(v) << yaml;
    EXPECT_EQ(schema_warning(*v, "x.md"), want) << yaml;
  }
}

TEST(Entity, PipelineLoadsRecordBodyAndWarnings) {
  std::string body = "\nfirst line\r\n---\nlast, no newline";
  auto r = parse_entity_text<Issue>(issue_file("zz: 1\nschema: v0\naa: 2\n", body), "issue.md");
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(r->record.id, kId);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"unknown field `zz`", "unknown field `aa`"}));
  EXPECT_EQ(r->schema_warning, "issue.md: older schema `v0`, continuing");

  // A task file also knows its issue link.
  std::vector<std::string_view> task_keys(known_keys<Task>().begin(), known_keys<Task>().end());
  task_keys.insert(task_keys.end() - 1, "issue");
  std::string task = std::string("---\nid: ") + kId + "\ntitle: T\nstatus: todo\nissue: " + kId +
                     "\ncreated: " + kTs + "\n---\n";
  auto t = parse_entity_text<Task>(task, "t.md", task_keys);
  ASSERT_TRUE(t) << message(t.error());
  EXPECT_TRUE(t->warnings.empty());
  EXPECT_EQ(parse_entity_text<Task>(task, "t.md")->warnings,
            std::vector<std::string>{"unknown field `issue`"});

  // The top-level mapping may carry a tag: it loads, but draws no warnings.
  auto tagged = parse_entity_text<Issue>(
      "---\n!rec\n" + issue_front("zz: 1\nschema: v0\n") + "---\n", "issue.md");
  ASSERT_TRUE(tagged) << message(tagged.error());
  EXPECT_TRUE(tagged->warnings.empty());
  EXPECT_FALSE(tagged->schema_warning);
}

TEST(Entity, PipelineFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\n---\nbody", "issue.md: EOF while parsing a value"},
      {"---\n# nothing\n\n---\n", "issue.md: EOF while parsing a value"},
      {"---\n~\n---\n", "issue.md: missing field `id`"},
      {"---\ntitle: x\n---\n", "issue.md: missing field `id`"},
      {"no fence", "issue.md: missing --- frontmatter"},
      {"---\nid: x\ntitle: [a\n---\n",
       "issue.md: did not find expected ',' or ']' at line 3 column 1"},
      {"---\nid: x\nid: y\n---\n", "issue.md: duplicate entry with key \"id\" at line 2 column 1"},
      {"---\na\n--- b\n---\n",
       "issue.md: deserializing from YAML containing more than one document is not supported"},
      {issue_file("1: x\n"), "issue.md: invalid type: integer `1`, expected field identifier"},
      {"---\n" + issue_front().replace(issue_front().find("title: t"), 8, "title: 123") + "---\n",
       "issue.md: invalid type: integer `123`, expected a string"},
      {issue_file("updated: yesterday\n"), "issue.md: bad value in `updated`"},
      {issue_file("labels: [a]\nlabels: [b]\n"),
       "issue.md: duplicate entry with key \"labels\" at line 6 column 1"},
      {issue_file(std::string(66, ' ') + "# deep\n" + std::string(101, '*') + "\n"),
       "issue.md: nesting over depth cap"},
      // The 66 spaces indent the closing fence, which still closes as the last line; the
      // indentation scan runs before the alias scan.
      {issue_file("# " + std::string(101, '*') + "\n" + std::string(66, ' ')),
       "issue.md: nesting over depth cap"},
      {issue_file("x: " + std::string(33, '[') + "\n"), "issue.md: nesting over depth cap"},
      {issue_file("# " + std::string(101, '*') + "\n"), "issue.md: alias count over cap"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(load_error<Issue>(text), want) << text;

  // A long parse error is one line of at most 120 characters.
  std::string long_key = std::string(200, 'k');
  std::string err = load_error<Issue>("---\n" + long_key + ": 1\n" + long_key + ": 2\n---\n");
  EXPECT_EQ(err.substr(0, 10), "issue.md: ");
  EXPECT_EQ(utf8_length(err.substr(10)), 120u);
  EXPECT_EQ(err.find('\n'), std::string::npos);

  // 33 block levels stay under the indentation cap with one-space steps, yet the parsed value
  // is too deep.
  std::string block;
  for (int i = 0; i < 33; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_EQ(load_error<Issue>("---\n" + block + "---\n"), "issue.md: nesting over depth cap");
}

TEST(Entity, PipelineSizeCap) {
  std::string head = issue_file("", "");
  std::string exact = head + std::string(kEntityCap - head.size(), 'b');
  ASSERT_EQ(exact.size(), kEntityCap);
  auto r = parse_entity_text<Issue>(exact, "issue.md");
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(r->body.size(), kEntityCap - head.size());
  EXPECT_EQ(load_error<Issue>(exact + "b"), "issue.md: file over 256 KiB cap");
  EXPECT_EQ(load_error<Issue>(std::string(kEntityCap + 1, 'x')), "issue.md: file over 256 KiB cap");
}

TEST(Entity, NestedAliasesWithinTheAliasCapAreBounded) {
  // 100 aliases pass the pre-scan, but as ten levels of ten they would expand to 10^10 nodes.
  std::string fm = issue_front("l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n");
  for (int level = 1; level <= 10; ++level) {
    fm += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int k = 0; k < 10; ++k) fm += (k ? ", *l" : "*l") + std::to_string(level - 1);
    fm += "]\n";
  }
  ASSERT_EQ(std::count(fm.begin(), fm.end(), '*'), 100);
  EXPECT_EQ(load_error<Issue>("---\n" + fm + "---\n"),
            "issue.md: aliases expand to too many nodes at line 8 column 45");
}

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-entity-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ / ".brelt");
  }
  ~TempRoot() { std::filesystem::remove_all(dir_); }
  fs::path root() const { return dir_ / ".brelt"; }
  void write(const fs::path& rel, const std::string& bytes) const {
    std::filesystem::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << bytes;
  }

 private:
  fs::path dir_;
};

TEST(Entity, ReadEntityFile) {
  TempRoot t;
  fs::path rel = fs::path("issues") / kId / "issue.md";
  t.write(rel, issue_file("zz: 1\n", "body\n"));
  auto r = read_entity_file<Issue>(t.root(), rel);
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(r->body, "body\n");
  EXPECT_EQ(r->warnings, std::vector<std::string>{"unknown field `zz`"});

  t.write("prs/x/pr.md", "---\ntitle: \xff\n---\n");
  auto bad = read_entity_file<Pr>(t.root(), "prs/x/pr.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(message(bad.error()), "pr.md: not utf-8");

  auto missing = read_entity_file<ReleaseRec>(t.root(), "releases/1.0.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "1.0.md: not found");

  t.write("ci/runs/r/summary.md", "---\nrun: r\nverdict: done\ncreated: x\n---\n");
  auto invalid = read_entity_file<CiRun>(t.root(), "ci/runs/r/summary.md");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(message(invalid.error()), "summary.md: bad value in `verdict`");
}

}  // namespace
}  // namespace kelvo
