#include "core/records.h"

#include <gtest/gtest.h>

#include "core/yaml_tree.h"

namespace kelvo {
namespace {

constexpr const char* kId = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr const char* kId2 = "00000000-0000-4000-b000-000000000000";
constexpr const char* kTs = "2024-01-01T00:00:00.000000001Z";

template <typename T>
Result<T, YamlError> read(std::string_view yaml) {
  auto v = parse_yaml_value(yaml);
  if (!v) return Err<YamlError>{YamlError{"yaml: " + v.error().message}};
  return record_from_yaml<T>(*v);
}

// The error text of reading, or "ok".
template <typename T>
std::string read_error(std::string_view yaml) {
  auto r = read<T>(yaml);
  return r ? "ok" : r.error().message;
}

std::string issue_yaml(std::string_view extra) {
  return std::string("id: ") + kId + "\ntitle: t\nstate: open\ncreated: " + kTs + "\n" +
         std::string(extra);
}

TEST(Records, IssueFieldsAndDefaults) {
  auto r = read<Issue>(issue_yaml(""));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Issue{kId, "t", "open", {}, {}, std::nullopt, kTs, std::nullopt}));

  r = read<Issue>(issue_yaml("labels: [a, 'b']\nassignees:\n- ann\nmilestone: m1\nupdated: " +
                             std::string(kTs) + "\nschema: v0\nissue: x\n"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Issue{kId, "t", "open", {"a", "b"}, {"ann"}, "m1", kTs, kTs}));

  // null reads as the empty list and as an absent optional text.
  r = read<Issue>(issue_yaml("labels:\nassignees: ~\nmilestone: null\n"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->labels.empty());
  EXPECT_FALSE(r->milestone);
}

TEST(Records, ReadingErrors) {
  const std::vector<std::pair<std::string, std::string>> issue_cases = {
      {"title: 123", "invalid type: integer `123`, expected a string"},
      {"title: '123'", "ok"},
      {"title: ~", "invalid type: unit value, expected a string"},
      {"title: 1.0", "invalid type: floating point `1.0`, expected a string"},
      {"title: true", "invalid type: boolean `true`, expected a string"},
      {"title: [a]", "invalid type: sequence, expected a string"},
      {"title: {a: b}", "invalid type: map, expected a string"},
      {"labels: bug", "invalid type: string \"bug\", expected a sequence"},
      {"labels: {a: b}", "invalid type: map, expected a sequence"},
      {"labels: [a, 2]", "invalid type: integer `2`, expected a string"},
      {"labels: [a, ~]", "invalid type: unit value, expected a string"},
      {"labels: [!t a]", "ok"},
      {"milestone: 3", "invalid type: integer `3`, expected a string"},
      {"updated: [x]", "invalid type: sequence, expected a string"},
      {"1: x", "invalid type: integer `1`, expected field identifier"},
      {"true: x", "invalid type: boolean `true`, expected field identifier"},
      {"~: x", "invalid type: unit value, expected field identifier"},
      {"[a]: x", "invalid type: sequence, expected field identifier"},
      {"!t title: x", "duplicate field `title`"},
      {"!t schema: 1", "ok"},
      {"title: !t 5", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [line, want] : issue_cases) {
    // The case's key comes first so that it decides before the regular fields.
    std::string yaml = line + "\n" + issue_yaml("");
    if (line.starts_with("title:")) {
      yaml = std::string("id: ") + kId + "\n" + line + "\nstate: open\ncreated: " + kTs + "\n";
    }
    EXPECT_EQ(read_error<Issue>(yaml), want) << line;
  }

  EXPECT_EQ(read_error<Issue>("title: x\n"), "missing field `id`");
  EXPECT_EQ(read_error<Issue>("state: x\n"), "missing field `id`");
  EXPECT_EQ(read_error<Issue>(std::string("id: ") + kId + "\nstate: open\n"),
            "missing field `title`");
  // Entries are read in document order before required fields are checked.
  EXPECT_EQ(read_error<Issue>("title: 1\n"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<Issue>("~"), "missing field `id`");
  EXPECT_EQ(read_error<Issue>("!t ~"), "missing field `id`");
  EXPECT_EQ(read_error<Issue>("[a]"), "invalid type: sequence, expected struct Issue");
  EXPECT_EQ(read_error<Issue>("text"), "invalid type: string \"text\", expected struct Issue");
  EXPECT_EQ(read_error<Pr>("12"), "invalid type: integer `12`, expected struct Pr");
  EXPECT_EQ(read_error<CiRun>("1.5"), "invalid type: floating point `1.5`, expected struct CiRun");
  auto tagged = read<Issue>("!rec\n" + issue_yaml(""));
  ASSERT_TRUE(tagged) << tagged.error().message;
  EXPECT_EQ(tagged->title, "t");
}

TEST(Records, PrBooleanAndLists) {
  std::string base = std::string("id: ") + kId +
                     "\ntitle: t\nstate: open\nbase: main\nhead: b\ncreated: " + kTs + "\n";
  auto r = read<Pr>(base);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Pr{kId, "t", "open", "main", "b", false, {}, std::nullopt, kTs, std::nullopt}));
  r = read<Pr>(base + "draft: true\nissues: [" + kId2 + "]\nci: pass\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->draft);
  EXPECT_EQ(r->issues, std::vector<std::string>{kId2});
  EXPECT_EQ(r->ci, "pass");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"draft: yes", "invalid type: string \"yes\", expected a boolean"},
      {"draft: ~", "invalid type: unit value, expected a boolean"},
      {"draft: 1", "invalid type: integer `1`, expected a boolean"},
      {"draft: False", "ok"},
      {"draft: 'true'", "invalid type: string \"true\", expected a boolean"},
      {"issues: x", "invalid type: string \"x\", expected a sequence"},
      {"ci: 1", "invalid type: integer `1`, expected a string"},
      {"draft: true\ndraft: false", "yaml: duplicate entry with key \"draft\" at line 8 column 1"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(read_error<Pr>(base + line), want) << line;
  EXPECT_EQ(read_error<Pr>(std::string("id: ") + kId + "\ntitle: t\nstate: open\nhead: h\n"),
            "missing field `base`");
}

TEST(Records, CommentTaskLabelMilestone) {
  auto c = read<IssueComment>(std::string("id: ") + kId + "\ncreated: " + kTs + "\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, (IssueComment{kId, std::nullopt, kTs}));
  EXPECT_EQ(read_error<IssueComment>(std::string("id: ") + kId + "\nauthor: ann\n"),
            "missing field `created`");

  auto t = read<Task>(std::string("id: ") + kId + "\ntitle: T\nstatus: todo\nissue: " + kId2 +
                      "\nassignee: bo\ncreated: " + kTs + "\nclosed: " + kTs + "\n");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, (Task{kId, "T", "todo", "bo", kTs, std::nullopt, kTs}));
  EXPECT_EQ(read_error<Task>(std::string("id: ") + kId + "\ntitle: T\ncreated: x\n"),
            "missing field `status`");

  auto labels =
      records_from_yaml<Label>(*parse_yaml_value("- name: bug\n  color: red\n- name: x\n"));
  ASSERT_TRUE(labels) << labels.error().message;
  EXPECT_EQ(*labels, (std::vector<Label>{{"bug", "red", std::nullopt}, {"x", {}, {}}}));
  EXPECT_TRUE(records_from_yaml<Label>(YamlValue())->empty());
  EXPECT_EQ(records_from_yaml<Label>(*parse_yaml_value("name: x")).error().message,
            "invalid type: map, expected a sequence");
  EXPECT_EQ(records_from_yaml<Label>(*parse_yaml_value("- color: red")).error().message,
            "missing field `name`");
  EXPECT_EQ(records_from_yaml<Label>(*parse_yaml_value("- x")).error().message,
            "invalid type: string \"x\", expected struct Label");

  auto m = read<Milestone>("name: m\ndue: soon\n");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(*m, (Milestone{"m", "open", "soon", std::nullopt}));
  EXPECT_EQ(read_error<Milestone>("name: m\nstate: ~\n"),
            "invalid type: unit value, expected a string");
}

TEST(Records, MergeRecordCiRunRelease) {
  auto mr = read<MergeRecord>(std::string("pr: ") + kId + "\nverdict: pass\ncreated: " + kTs +
                              "\nresolved: [a.txt]\n");
  ASSERT_TRUE(mr) << mr.error().message;
  EXPECT_EQ(*mr, (MergeRecord{kId, false, "pass", {"a.txt"}, kTs}));
  EXPECT_EQ(read_error<MergeRecord>(std::string("pr: ") + kId + "\ncreated: x\n"),
            "missing field `verdict`");

  std::string run = std::string("run: r1\nverdict: pass\ncreated: ") + kTs + "\n";
  auto ci = read<CiRun>(run +
                        "steps:\n- name: a\n  exit: -1\n  duration_ms: 18446744073709551615\n"
                        "- name: b\n  exit: 2147483647\n");
  ASSERT_TRUE(ci) << ci.error().message;
  EXPECT_EQ(ci->steps,
            (std::vector<CiRunStep>{{"a", -1, 18446744073709551615ULL}, {"b", 2147483647, 0}}));
  const std::vector<std::pair<std::string, std::string>> step_cases = {
      {"- name: a\n  exit: 2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"- name: a\n  exit: -2147483648", "ok"},
      {"- name: a\n  exit: -2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"- name: a\n  exit: 1.0", "invalid type: floating point `1.0`, expected i32"},
      {"- name: a\n  exit: '1'", "invalid type: string \"1\", expected i32"},
      {"- name: a\n  exit: ~", "invalid type: unit value, expected i32"},
      {"- name: a\n  exit: 0\n  duration_ms: -5", "invalid value: integer `-5`, expected u64"},
      {"- name: a\n  exit: 0\n  duration_ms: 1.5",
       "invalid type: floating point `1.5`, expected u64"},
      {"- name: a\n  exit: 0\n  duration_ms: 0x10", "ok"},
      {"- name: a", "missing field `exit`"},
      {"- exit: 0", "missing field `name`"},
      {"-", "missing field `name`"},
      {"- x", "invalid type: string \"x\", expected struct CiRunStep"},
      {"- [a]", "invalid type: sequence, expected struct CiRunStep"},
      {" x", "invalid type: string \"x\", expected a sequence"},
      {" ~", "ok"},
  };
  for (const auto& [steps, want] : step_cases) {
    EXPECT_EQ(read_error<CiRun>(run + "steps:" + (steps[0] == ' ' ? "" : "\n") + steps + "\n"),
              want)
        << steps;
  }

  auto rel = read<ReleaseRec>(std::string("version: 1.0.0\ncreated: ") + kTs + "\n");
  ASSERT_TRUE(rel) << rel.error().message;
  EXPECT_EQ(*rel, (ReleaseRec{"1.0.0", std::nullopt, kTs, std::nullopt}));
  EXPECT_EQ(read_error<ReleaseRec>(std::string("version: 1.0\ncreated: ") + kTs),
            "invalid type: floating point `1.0`, expected a string");
}

using Keys = std::vector<std::string_view>;

template <typename T>
Keys keys_of() {
  return Keys(known_keys<T>().begin(), known_keys<T>().end());
}

TEST(Records, KnownKeysOfEveryRecord) {
  EXPECT_EQ(keys_of<Issue>(), (Keys{"id", "title", "state", "labels", "assignees", "milestone",
                                    "created", "updated", "schema"}));
  EXPECT_EQ(keys_of<IssueComment>(), (Keys{"id", "author", "created", "schema"}));
  EXPECT_EQ(keys_of<Pr>(), (Keys{"id", "title", "state", "base", "head", "draft", "issues", "ci",
                                 "created", "updated", "schema"}));
  EXPECT_EQ(keys_of<Task>(),
            (Keys{"id", "title", "status", "assignee", "created", "updated", "closed", "schema"}));
  EXPECT_EQ(keys_of<Label>(), (Keys{"name", "color", "description"}));
  EXPECT_EQ(keys_of<Milestone>(), (Keys{"name", "state", "due", "description"}));
  EXPECT_EQ(keys_of<MergeRecord>(),
            (Keys{"pr", "applied", "verdict", "resolved", "created", "schema"}));
  EXPECT_EQ(keys_of<CiRunStep>(), (Keys{"name", "exit", "duration_ms"}));
  EXPECT_EQ(keys_of<CiRun>(), (Keys{"run", "verdict", "created", "steps", "schema"}));
  EXPECT_EQ(keys_of<ReleaseRec>(), (Keys{"version", "title", "created", "sha", "schema"}));
  constexpr auto task_file = file_keys<Task>(std::array<std::string_view, 1>{"issue"});
  EXPECT_EQ(Keys(task_file.begin(), task_file.end()),
            (Keys{"id", "title", "status", "assignee", "created", "updated", "closed", "issue",
                  "schema"}));
}

// One line per field: the key and a value of the right type.
struct FieldLine {
  std::string_view key;
  std::string value;
  bool required;
};

// With every field given, the record reads; with all required ones but one, the first missing
// one is named; with only the required ones, every other field keeps its default.
template <typename T>
void check_required_fields(const std::vector<FieldLine>& fields, const T& with_required_only) {
  const auto text = [&](auto keep) {
    std::string y;
    for (const FieldLine& f : fields) {
      if (keep(f)) y += std::string(f.key) + ": " + f.value + "\n";
    }
    return y.empty() ? std::string("{}") : y;
  };
  EXPECT_EQ(read_error<T>(text([](const FieldLine&) { return true; })), "ok");
  auto only = read<T>(text([](const FieldLine& f) { return f.required; }));
  ASSERT_TRUE(only) << only.error().message;
  EXPECT_EQ(*only, with_required_only);
  for (const FieldLine& dropped : fields) {
    if (!dropped.required) continue;
    const std::string y = text([&](const FieldLine& f) { return f.required && &f != &dropped; });
    EXPECT_EQ(read_error<T>(y), "missing field `" + std::string(dropped.key) + "`") << y;
  }
  // Nothing at all names the first required field.
  for (const FieldLine& f : fields) {
    if (!f.required) continue;
    EXPECT_EQ(read_error<T>("{}"), "missing field `" + std::string(f.key) + "`");
    break;
  }
}

TEST(Records, RequiredFieldsAndDefaultsOfEveryRecord) {
  const std::string id = kId, ts = kTs;
  check_required_fields<Issue>({{"id", id, true},
                                {"title", "t", true},
                                {"state", "open", true},
                                {"labels", "[a]", false},
                                {"assignees", "[b]", false},
                                {"milestone", "m", false},
                                {"created", ts, true},
                                {"updated", ts, false}},
                               Issue{id, "t", "open", {}, {}, std::nullopt, ts, std::nullopt});
  check_required_fields<IssueComment>(
      {{"id", id, true}, {"author", "a", false}, {"created", ts, true}},
      IssueComment{id, std::nullopt, ts});
  check_required_fields<Pr>(
      {{"id", id, true},
       {"title", "t", true},
       {"state", "open", true},
       {"base", "main", true},
       {"head", "h", true},
       {"draft", "true", false},
       {"issues", "[x]", false},
       {"ci", "pass", false},
       {"created", ts, true},
       {"updated", ts, false}},
      Pr{id, "t", "open", "main", "h", false, {}, std::nullopt, ts, std::nullopt});
  check_required_fields<Task>({{"id", id, true},
                               {"title", "t", true},
                               {"status", "todo", true},
                               {"assignee", "a", false},
                               {"created", ts, true},
                               {"updated", ts, false},
                               {"closed", ts, false}},
                              Task{id, "t", "todo", std::nullopt, ts, std::nullopt, std::nullopt});
  check_required_fields<Label>(
      {{"name", "n", true}, {"color", "red", false}, {"description", "d", false}},
      Label{"n", std::nullopt, std::nullopt});
  check_required_fields<Milestone>({{"name", "n", true},
                                    {"state", "closed", false},
                                    {"due", "soon", false},
                                    {"description", "d", false}},
                                   Milestone{"n", "open", std::nullopt, std::nullopt});
  check_required_fields<MergeRecord>({{"pr", id, true},
                                      {"applied", "true", false},
                                      {"verdict", "pass", true},
                                      {"resolved", "[f]", false},
                                      {"created", ts, true}},
                                     MergeRecord{id, false, "pass", {}, ts});
  check_required_fields<CiRunStep>(
      {{"name", "s", true}, {"exit", "-1", true}, {"duration_ms", "7", false}},
      CiRunStep{"s", -1, 0});
  check_required_fields<CiRun>({{"run", "r", true},
                                {"verdict", "pass", true},
                                {"created", ts, true},
                                {"steps", "[{name: a, exit: 0}]", false}},
                               CiRun{"r", "pass", ts, {}});
  check_required_fields<ReleaseRec>({{"version", "v1", true},
                                     {"title", "t", false},
                                     {"created", ts, true},
                                     {"sha", "abc", false}},
                                    ReleaseRec{"v1", std::nullopt, ts, std::nullopt});
}

TEST(Records, Uuid4) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kId, true},
      {kId2, true},
      {"5f0c1d2e-3a4b-4c5d-9e6f-7a8b9c0d1e2f", true},
      {"5f0c1d2e-3a4b-4c5d-ae6f-7a8b9c0d1e2f", true},
      {"5f0c1d2e-3a4b-4c5d-be6f-7a8b9c0d1e2f", true},
      {"5F0C1D2E-3A4B-4C5D-8E6F-7A8B9C0D1E2F", false},
      {"5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2F", false},
      {"5f0c1d2e-3a4b-4c5d-ce6f-7a8b9c0d1e2f", false},
      {"5f0c1d2e-3a4b-1c5d-8e6f-7a8b9c0d1e2f", false},
      {"5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2", false},
      {"5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f0", false},
      {"5f0c1d2e3a4b-4c5d-8e6f-7a8b9c0d1e2f-", false},
      {"5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2g", false},
      {" 5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2", false},
      {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(is_uuid4(id), want) << id;
}

TEST(Records, Timestamps) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-02-31T23:59:60Z", true},
      {"2024-01-01T00:00:00Z", true},
      {"2024-01-01T00:00:00.1Z", true},
      {"2024-01-01T00:00:00.123456789Z", true},
      {"0000-12-01T00:00:00Z", true},
      {"2024-01-01T00:00:00.1234567890Z", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00.1aZ", false},
      {"2024-01-01T00:00:00z", false},
      {"2024-01-01T00:00:00+00:00", false},
      {"2024-01-01T00:00:00", false},
      {"2024-00-01T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false},
      {"2024-01-32T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:61Z", false},
      {"2024-01-01t00:00:00Z", false},
      {"2024-01-01 00:00:00Z", false},
      {"2024/01/01T00:00:00Z", false},
      {"24-01-01T00:00:00Z", false},
      {"2024-1-01T00:00:00Z", false},
      {"Z", false},
      {"", false},
  };
  for (const auto& [ts, want] : cases) EXPECT_EQ(is_timestamp(ts), want) << ts;
}

TEST(Records, Validators) {
  auto msg = [](const CoreResult<void>& r) { return r ? std::string("ok") : r.error().message(); };
  Issue issue{kId, "t", "open", {}, {}, {}, kTs, {}};
  EXPECT_EQ(msg(validate_issue(issue, "issue.md")), "ok");
  for (std::string_view s : {"in-progress", "closed", "archived"}) {
    issue.state = s;
    EXPECT_EQ(msg(validate_issue(issue, "issue.md")), "ok");
  }
  Issue bad = issue;
  bad.id = "x";
  bad.state = "Open";
  bad.created = "y";
  EXPECT_EQ(msg(validate_issue(bad, "issue.md")), "issue.md: bad value in `id`");
  bad.id = kId;
  EXPECT_EQ(msg(validate_issue(bad, "issue.md")), "issue.md: bad value in `state`");
  bad.state = "open";
  EXPECT_EQ(msg(validate_issue(bad, "issue.md")), "issue.md: bad value in `created`");
  bad.created = kTs;
  bad.updated = "later";
  EXPECT_EQ(msg(validate_issue(bad, "issue.md")), "issue.md: bad value in `updated`");

  EXPECT_EQ(msg(validate_comment({"X", {}, "y"}, "c.md")), "c.md: bad value in `id`");
  EXPECT_EQ(msg(validate_comment({kId, {}, "y"}, "c.md")), "c.md: bad value in `created`");

  Pr pr{kId, "t", "merged", "main", "b", false, {kId2, "bad"}, "nope", kTs, {}};
  EXPECT_EQ(msg(validate_pr(pr, "pr.md")), "pr.md: bad value in `issues`");
  pr.issues = {kId2};
  EXPECT_EQ(msg(validate_pr(pr, "pr.md")), "pr.md: bad value in `ci`");
  for (std::string_view v : kCiVerdicts) {
    pr.ci = std::string(v);
    EXPECT_EQ(msg(validate_pr(pr, "pr.md")), "ok");
  }
  pr.state = "draft";
  EXPECT_EQ(msg(validate_pr(pr, "pr.md")), "pr.md: bad value in `state`");
  pr.state = "open";
  pr.updated = "x";
  EXPECT_EQ(msg(validate_pr(pr, "pr.md")), "pr.md: bad value in `updated`");

  Task task{kId, "t", "blocked", {}, kTs, kTs, "x"};
  EXPECT_EQ(msg(validate_task(task, "t.md")), "t.md: bad value in `closed`");
  task.status = "DONE";
  EXPECT_EQ(msg(validate_task(task, "t.md")), "t.md: bad value in `status`");

  EXPECT_EQ(msg(validate_milestone_state("open")), "ok");
  EXPECT_EQ(msg(validate_milestone_state("closed")), "ok");
  EXPECT_EQ(msg(validate_milestone_state("done")), "milestones.md: bad value in `state`");

  MergeRecord mr{"nope", true, "maybe", {}, "x"};
  EXPECT_EQ(msg(validate_merge_record(mr, "m.md")), "m.md: bad value in `pr`");
  mr.pr = kId;
  EXPECT_EQ(msg(validate_merge_record(mr, "m.md")), "m.md: bad value in `verdict`");
  mr.verdict = "fail";
  EXPECT_EQ(msg(validate_merge_record(mr, "m.md")), "m.md: bad value in `created`");

  CiRun run{"anything", "running", "x", {}};
  EXPECT_EQ(msg(validate_ci_run(run, "summary.md")), "summary.md: bad value in `created`");
  run.verdict = "passed";
  EXPECT_EQ(msg(validate_ci_run(run, "summary.md")), "summary.md: bad value in `verdict`");

  EXPECT_EQ(msg(validate_release({"not checked", {}, "x", {}}, "1.0.md")),
            "1.0.md: bad value in `created`");
  EXPECT_EQ(msg(validate_release({"not checked", {}, kTs, {}}, "1.0.md")), "ok");
}

}  // namespace
}  // namespace kelvo
