#include "core/json_views.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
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
