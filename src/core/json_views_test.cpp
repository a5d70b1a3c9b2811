#include "core/json_views.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace kelvo {
namespace {

IssueView sample_issue() {
  IssueView v;
  v.number = 7;
  v.title = "Crash";
  v.state = "open";
  v.labels = {"bug", "ui"};
  v.body = "Steps.\n";
  v.created = "2024-01-02T03:04:05.000000006Z";
  v.comments = 2;
  return v;
}

// append_issue_json against issue_json: the same text for every issue, the escapes, the
// characters dump() leaves alone and the texts it refuses included.
TEST(JsonViews, IssueListLineIsTheIssueJson) {
  auto line = [](const IssueView& v) {
    IssueJsonParts p;
    p.number = v.number;
    p.title = v.title;
    p.state = v.state;
    p.labels.assign(v.labels.begin(), v.labels.end());
    p.assignees.assign(v.assignees.begin(), v.assignees.end());
    if (v.milestone) p.milestone = *v.milestone;
    p.body = v.body;
    p.created = v.created;
    p.comments = v.comments;
    std::string out = "kept";  // what the line is appended to stays
    append_issue_json(out, p);
    EXPECT_EQ(out.substr(0, 4), "kept");
    return out.substr(4);
  };
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      std::string("nul \0 byte", 10),
      "\b\t\n\f\r",
      "\x01\x1f\x7f",
      "Grüße, 日本, 😀",
      "\xC2\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",  // the edges of the valid ranges
      "\xC0\xAF",                                // overlong
      "\xE0\x80\xAF",                            // overlong
      "\xED\xA0\x80",                            // a surrogate
      "\xF4\x90\x80\x80",                        // past U+10FFFF
      "\xF5\x80\x80\x80",
      "\x80",
      "cut \xE2\x82",
      "\xFF",
  };
  for (const auto& t : texts) {
    for (int slot = 0; slot < 6; ++slot) {
      IssueView v = sample_issue();
      v.number = slot == 0 ? 0 : slot == 1 ? UINT64_MAX : 12345;
      v.comments = slot == 2 ? UINT64_MAX : static_cast<uint64_t>(slot);
      if (slot == 0) v.title = t;
      if (slot == 1) v.body = t;
      if (slot == 2) v.labels = {"a", t};
      if (slot == 3) v.assignees = {t};
      if (slot == 4) v.milestone = t;
      if (slot == 5) v.state = t, v.created = t;
      EXPECT_EQ(line(v), issue_json(v)) << slot << " " << t;
    }
  }
  // Random bytes, mostly ASCII with escapes and multi-byte sequences mixed in.
  std::mt19937 rng(7);
  const char* pieces[] = {"a",
                          "b",
                          " ",
                          "\"",
                          "\\",
                          "\n",
                          "\x1b",
                          "\x7f",
                          "é",
                          "€",
                          "😀",
                          "\xC3",
                          "\x80",
                          "\xED\xBF\xBF",
                          "\xF0\x8F\xBF\xBF",
                          "\xF4\x8F\x80\x80"};
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) {
      // Invalid pieces rarely, so that most texts are valid.
      size_t at = rng() % 10 < 8 ? rng() % 11 : rng() % std::size(pieces);
      t += pieces[at];
    }
    IssueView v = sample_issue();
    v.body = t;
    v.title = t.substr(0, t.size() / 2);
    v.labels = {t.substr(t.size() / 2)};
    const std::string want = issue_json(v);
    refused += want == "{}";
    EXPECT_EQ(line(v), want) << t;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 3000);
}

TEST(JsonViews, IssueViews) {
  IssueView v = sample_issue();
  EXPECT_EQ(issue_json(v),
            R"({"number":7,"title":"Crash","state":"open","labels":["bug","ui"],"assignees":[],)"
            R"("milestone":null,"body":"Steps.\n","createdAt":"2024-01-02T03:04:05.000000006Z",)"
            R"("comments":2})");
  v.milestone = "v1";
  v.labels = {};
  v.assignees = {"ann"};
  const std::vector<CommentEntry> comments = {
      {{"c1", "bob", "2024-01-03T00:00:00Z"}, "first"},
      {{"c2", std::nullopt, "2024-01-04T00:00:00Z"}, ""},
  };
  const std::string with_comments =
      R"({"number":7,"title":"Crash","state":"open","labels":[],"assignees":["ann"],)"
      R"("milestone":"v1","body":"Steps.\n","createdAt":"2024-01-02T03:04:05.000000006Z",)"
      R"("comments":[{"id":"c1","author":"bob","body":"first","createdAt":"2024-01-03T00:00:00Z"},)"
      R"({"id":"c2","author":null,"body":"","createdAt":"2024-01-04T00:00:00Z"}]})";
  EXPECT_EQ(issue_view_json(v, comments), with_comments);
  EXPECT_TRUE(issue_view_json(v, {}).ends_with(R"(,"comments":[]})"));
  EXPECT_EQ(comment_json(comments[1].comment, "x"),
            R"({"id":"c2","author":null,"body":"x","createdAt":"2024-01-04T00:00:00Z"})");
}

TEST(JsonViews, EveryOtherView) {
  PrView pr{3, "Fix", "open", "main", "fix", false, "id-1", "in_progress", std::nullopt, "t0"};
  EXPECT_EQ(pr_json(pr),
            R"({"number":3,"title":"Fix","state":"open","base":"main","head":"fix",)"
            R"("draft":false,"databaseId":"id-1","status":"in_progress","conclusion":null,)"
            R"("createdAt":"t0"})");
  pr.draft = true;
  pr.conclusion = "success";
  EXPECT_NE(pr_json(pr).find(R"("draft":true,)"), std::string::npos);
  EXPECT_NE(pr_json(pr).find(R"("conclusion":"success",)"), std::string::npos);

  EXPECT_EQ(label_json({"bug", std::nullopt, std::nullopt}),
            R"({"name":"bug","color":null,"description":null})");
  EXPECT_EQ(label_json({"bug", "ff0000", "Broken"}),
            R"({"name":"bug","color":"ff0000","description":"Broken"})");
  EXPECT_EQ(milestone_json({"v1", "open", std::nullopt, "First"}),
            R"({"name":"v1","state":"open","due":null,"description":"First"})");
  EXPECT_EQ(ci_run_json({"r1", "fail", "t1", {{"build", 1, 5}}}),
            R"({"run":"r1","verdict":"fail","created":"t1"})");
  EXPECT_EQ(task_json({"tid", "todo", "Write", "b", "t2", std::nullopt}),
            R"({"id":"tid","status":"todo","title":"Write","body":"b","createdAt":"t2"})");
  EXPECT_EQ(
      task_json({"tid", "done", "Write", "", "t2", "iid"}),
      R"({"id":"tid","status":"done","title":"Write","body":"","createdAt":"t2","issue":"iid"})");

  const MergeRecord m{"pid", true, "pass", {"a.c"}, "t3"};
  EXPECT_EQ(merge_record_json(m),
            R"({"pr":"pid","applied":true,"verdict":"pass","resolved":["a.c"],"created":"t3"})");
  EXPECT_EQ(release_json({"1.0.0", std::nullopt, "t4", "notes", "none"}),
            R"({"version":"1.0.0","title":null,"created":"t4","body":"notes","status":"none"})");
  EXPECT_EQ(install_result_json({"./install.sh", "", "v1", "install.sh"}),
            R"({"path":"./install.sh","sha256":"","ref":"v1","method":"install.sh"})");
  EXPECT_EQ(wiki_page_json({"a/b.md", "B", 42}), R"({"path":"a/b.md","title":"B","size":42})");
  nlohmann::json review;
  review["id"] = "rid";
  review["created"] = "t5";
  EXPECT_EQ(json_value_text(review), R"({"created":"t5","id":"rid"})");
}

TEST(JsonViews, EscapingAndUnserialisableText) {
  const Label weird{std::string("q\" b\\ t\t n\n r\r f\f bs\b nul") + '\0' + " esc\x1b del\x7f /",
                    "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93", std::nullopt};
  EXPECT_EQ(label_json(weird), R"({"name":"q\" b\\ t\t n\n r\r f\f bs\b nul\u0000 esc\u001b del)"
                               "\x7f"
                               R"( /","color":")"
                               "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93"
                               R"(","description":null})");

  IssueView v = sample_issue();
  v.body = "bad \xff";
  EXPECT_EQ(issue_json(v), "{}");
  EXPECT_EQ(label_json({"\xc3", std::nullopt, std::nullopt}), "{}");
  EXPECT_EQ(issue_view_json(v, {}), "{}");
}

}  // namespace
}  // namespace kelvo
