#include "core/record_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/store_io.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

const std::string kId = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
const std::string kId2 = "0b9a8c7d-6e5f-4a3b-9c2d-1e0f2a3b4c5d";
const std::string kCreated = "2026-12-11T01:44:25.123456789Z";

class RecordFiles : public test_support::StoreFixture {
 protected:
  std::string slurp(const fs::path& rel) { return StoreFixture::slurp(root_ / rel); }
};

Issue example_issue() {
  Issue i;
  i.id = kId;
  i.title = "Crash: empty input";
  i.state = "open";
  i.assignees = {"ann"};
  i.created = kCreated;
  return i;
}

template <typename T>
std::string err_of(const CoreResult<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST_F(RecordFiles, NewIssueFileByteForByte) {
  ASSERT_TRUE(
      write_issue_file(root_, issue_file_path(kId), example_issue(), "Steps to reproduce.\n").ok());
  EXPECT_EQ(slurp(issue_file_path(kId)),
            "---\n"
            "id: 5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f\n"
            "title: 'Crash: empty input'\n"
            "state: open\n"
            "labels: []\n"
            "assignees:\n"
            "- ann\n"
            "milestone: null\n"
            "created: 2026-12-11T01:44:25.123456789Z\n"
            "updated: null\n"
            "---\n"
            "Steps to reproduce.\n");

  Issue changed = example_issue();
  changed.labels = {"bug", "good first issue"};
  changed.assignees = {};
  changed.milestone = "null";
  changed.updated = "2026-12-12T00:00:00.000000000Z";
  ASSERT_TRUE(write_issue_file(root_, issue_file_path(kId), changed, "no final break").ok());
  EXPECT_EQ(slurp(issue_file_path(kId)),
            "---\n"
            "id: 5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f\n"
            "title: 'Crash: empty input'\n"
            "state: open\n"
            "labels:\n"
            "- bug\n"
            "- good first issue\n"
            "assignees: []\n"
            "milestone: 'null'\n"
            "created: 2026-12-11T01:44:25.123456789Z\n"
            "updated: 2026-12-12T00:00:00.000000000Z\n"
            "---\n"
            "no final break");
  auto back = parse_issue_text(slurp(issue_file_path(kId)), "issue.md");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->record, changed);
  EXPECT_EQ(back->body, "no final break");
}

TEST_F(RecordFiles, TitlesReadBackAsWritten) {
  struct Case {
    std::string title;
    std::string line;  // the title as it appears in the file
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
      {"no", "title: no\n"},
      {"main", "title: main\n"},
      {"a: b", "title: 'a: b'\n"},
      {"[x", "title: '[x'\n"},
      {"# x", "title: '# x'\n"},
      {"- x", "title: '- x'\n"},
      {"it's", "title: it's\n"},
      {"a\tb", "title: \"a\\tb\"\n"},
      {"first\nsecond", "title: |-\n  first\n  second\n"},
      {"ends with a break\n", "title: |\n  ends with a break\n"},
      {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
       "title: \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\n"},
      {"-0b101", "title: '-0b101'\n"},
      {".inf", "title: '.inf'\n"},
      {"~", "title: '~'\n"},
      {"two breaks\n\n", "title: |+\n  two breaks\n\n"},
  };
  for (const auto& c : cases) {
    Issue issue = example_issue();
    issue.title = c.title;
    issue.labels = {c.title};
    ASSERT_TRUE(write_issue_file(root_, issue_file_path(kId), issue, "body\n").ok()) << c.title;
    const std::string text = slurp(issue_file_path(kId));
    EXPECT_NE(text.find("\n" + c.line + "state: open\n"), std::string::npos) << text;
    auto back = parse_issue_text(text, "issue.md");
    ASSERT_TRUE(back.ok()) << c.title << ": " << back.error().message();
    EXPECT_EQ(back->record, issue) << text;
    EXPECT_EQ(back->body, "body\n");
  }
}

TEST_F(RecordFiles, PullRequestMergeRecordAndReleaseFiles) {
  Pr pr;
  pr.id = kId;
  pr.title = "Fix parser";
  pr.state = "open";
  pr.base = "main";
  pr.head = "fix/parser";
  pr.created = kCreated;
  auto fm = pr_front_matter(pr);
  ASSERT_TRUE(fm.ok());
  EXPECT_EQ(*fm,
            "id: 5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f\ntitle: Fix parser\nstate: open\n"
            "base: main\nhead: fix/parser\ndraft: false\nissues: []\nci: null\n"
            "created: 2026-12-11T01:44:25.123456789Z\nupdated: null\n");
  pr.draft = true;
  pr.issues = {kId2};
  pr.ci = "pass";
  ASSERT_TRUE(write_pr_file(root_, pr_file_path(kId), pr, "").ok());
  EXPECT_EQ(slurp(pr_file_path(kId)),
            "---\nid: 5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f\ntitle: Fix parser\nstate: open\n"
            "base: main\nhead: fix/parser\ndraft: true\nissues:\n"
            "- 0b9a8c7d-6e5f-4a3b-9c2d-1e0f2a3b4c5d\nci: pass\n"
            "created: 2026-12-11T01:44:25.123456789Z\nupdated: null\n---\n");
  auto pr_back = read_pr_file(root_, pr_file_path(kId));
  ASSERT_TRUE(pr_back.ok()) << pr_back.error().message();
  EXPECT_EQ(pr_back->record, pr);
  EXPECT_EQ(pr_back->body, "");

  MergeRecord m{kId, true, "pass", {"src/a.c", "007"}, kCreated};
  auto made = create_merge_record_file(root_, "merges/20261211.md", m, "patch: abc\n");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(slurp("merges/20261211.md"),
            "---\npr: 5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f\napplied: true\nverdict: pass\n"
            "resolved:\n- src/a.c\n- '007'\ncreated: 2026-12-11T01:44:25.123456789Z\n---\n"
            "patch: abc\n");
  auto m_back = read_entity_file<MergeRecord>(root_, "merges/20261211.md");
  ASSERT_TRUE(m_back.ok()) << m_back.error().message();
  EXPECT_EQ(m_back->record, m);

  ReleaseRec bare{"1.2.0", std::nullopt, kCreated, std::nullopt};
  ASSERT_TRUE(write_release_file(root_, release_file_path("1.2.0"), bare, "notes\n").ok());
  EXPECT_EQ(slurp("releases/1.2.0.md"),
            "---\nversion: 1.2.0\ncreated: 2026-12-11T01:44:25.123456789Z\n---\nnotes\n");
  ReleaseRec full{"1.2.0", "Second", kCreated, "abc1234"};
  ASSERT_TRUE(write_release_file(root_, release_file_path("1.2.0"), full, "").ok());
  EXPECT_EQ(slurp("releases/1.2.0.md"),
            "---\nversion: 1.2.0\ntitle: Second\ncreated: 2026-12-11T01:44:25.123456789Z\n"
            "sha: abc1234\n---\n");
  auto r_back = read_release_file(root_, release_file_path("1.2.0"));
  ASSERT_TRUE(r_back.ok()) << r_back.error().message();
  EXPECT_EQ(r_back->record, full);
}

TEST_F(RecordFiles, WriterFailureWritesNothing) {
  Issue issue = example_issue();
  issue.title = "bad \xff byte";
  auto w = write_issue_file(root_, issue_file_path(kId), issue, "");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, CoreErrorKind::Other);
  EXPECT_EQ(w.error().label, "issue.md");
  EXPECT_FALSE(fs::exists(root_ / issue_file_path(kId)));
}

TEST_F(RecordFiles, ReadersLabelByFileNameAndWarnOnUnknownKeys) {
  const std::string pr_text = "---\nid: " + kId +
                              "\ntitle: t\nstate: open\nbase: main\nhead: h\ncreated: " + kCreated +
                              "\nextra: 1\nschema: v0\n---\nbody";
  put(pr_file_path(kId), pr_text);
  auto pr = read_pr_file(root_, pr_file_path(kId));
  ASSERT_TRUE(pr.ok()) << pr.error().message();
  EXPECT_EQ(pr->warnings, std::vector<std::string>{"unknown field `extra`"});
  EXPECT_EQ(pr->schema_warning, "pr.md: older schema `v0`, continuing");
  EXPECT_EQ(pr->body, "body");
  // Written back, the record carries no schema and no unknown key.
  ASSERT_TRUE(write_pr_file(root_, pr_file_path(kId), pr->record, pr->body).ok());
  EXPECT_EQ(slurp(pr_file_path(kId)).find("schema"), std::string::npos);
  EXPECT_EQ(slurp(pr_file_path(kId)).find("extra"), std::string::npos);

  put(pr_file_path(kId2), "---\nid: " + kId2 + "\n\xff\n---\n");
  EXPECT_EQ(err_of(read_pr_file(root_, pr_file_path(kId2))), "pr.md: not utf-8");
  EXPECT_EQ(err_of(read_pr_file(root_, pr_file_path("nothing"))), "pr.md: not found");
  EXPECT_EQ(err_of(parse_pr_text("---\nid: " + kId + "\n---\n", "imported.md")),
            "imported.md: missing field `title`");

  put("ci/runs/r1/summary.md", "---\nrun: r1\nverdict: pass\ncreated: " + kCreated +
                                   "\nsteps:\n- name: build\n  exit: 0\n  duration_ms: 12\n"
                                   "- name: test\n  exit: -1\n---\n");
  auto run = read_ci_run_file(root_, "ci/runs/r1/summary.md");
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->record, (CiRun{"r1", "pass", kCreated, {{"build", 0, 12}, {"test", -1, 0}}}));
  put("ci/runs/r2/summary.md", "---\nrun: r2\nverdict: maybe\ncreated: " + kCreated + "\n---\n");
  EXPECT_EQ(err_of(read_ci_run_file(root_, "ci/runs/r2/summary.md")),
            "summary.md: bad value in `verdict`");

  put("releases/2.0.0.md", "---\nversion: 2.0.0\n---\n");
  EXPECT_EQ(err_of(read_release_file(root_, release_file_path("2.0.0"))),
            "2.0.0.md: missing field `created`");
  put("merges/m.md",
      "---\npr: " + kId + "\nverdict: pass\ncreated: " + kCreated + "\nresolved: one\n---\n");
  EXPECT_EQ(err_of(read_entity_file<MergeRecord>(root_, "merges/m.md")),
            "m.md: invalid type: string \"one\", expected a sequence");
}

TEST_F(RecordFiles, SizeCapOfReadsAndParses) {
  std::string head = "---\nid: " + kId +
                     "\ntitle: t\nstate: open\nbase: b\nhead: h\ncreated: " + kCreated + "\n---\n";
  put(pr_file_path(kId), head + std::string(kEntityCap - head.size(), 'x'));
  EXPECT_EQ(err_of(read_pr_file(root_, pr_file_path(kId))), "ok");
  put(pr_file_path(kId), head + std::string(kEntityCap - head.size() + 1, 'x'));
  EXPECT_EQ(err_of(read_pr_file(root_, pr_file_path(kId))), "pr.md: file over 256 KiB cap");
  EXPECT_EQ(err_of(parse_issue_text(std::string(kEntityCap + 1, 'x'), "issue.md")),
            "issue.md: file over 256 KiB cap");
}

}  // namespace
}  // namespace kelvo
