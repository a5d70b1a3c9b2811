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

// Every view written member by member is what the JSON library's dump() of the same object
// gives, byte for byte: the same keys in the same order, the same escapes, "{}" for any text
// that is not UTF-8, wherever it stands.
TEST(JsonViews, EveryViewIsTheLibrarysDump) {
  using J = nlohmann::ordered_json;
  auto dump = [](const J& j) {
    try {
      return j.dump();
    } catch (const nlohmann::json::exception&) {
      return std::string("{}");
    }
  };
  auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("nul \0 byte", 10),
      "\b\t\n\f\r \x01\x1f\x7f",
      "Gr\xC3\xBC\xC3\x9F"
      "e, \xE6\x97\xA5\xE6\x9C\xAC, \xF0\x9F\x98\x80",
      "\xC2\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
      "\xC0\xAF",
      "\xED\xA0\x80",
      "cut \xE2\x82",
      "\xFF",
  };
  for (const std::string& t : texts) {
    for (int slot = 0; slot < 3; ++slot) {
      // The text in one place of each view at a time, the others plain.
      auto at = [&](int s) { return slot == s ? t : std::string("x"); };
      const std::string what = std::to_string(slot) + " " + t;

      const IssueComment c{at(0), at(1), at(2)};
      J jc;
      jc["id"] = c.id;
      jc["author"] = opt(c.author);
      jc["body"] = at(1);
      jc["createdAt"] = c.created;
      EXPECT_EQ(comment_json(c, at(1)), dump(jc)) << what;

      IssueView v = sample_issue();
      v.title = at(0);
      v.labels = {"a", at(1)};
      v.milestone = slot == 2 ? std::optional<std::string>(t) : std::nullopt;
      J ji;
      ji["number"] = v.number;
      ji["title"] = v.title;
      ji["state"] = v.state;
      ji["labels"] = v.labels;
      ji["assignees"] = v.assignees;
      ji["milestone"] = opt(v.milestone);
      ji["body"] = v.body;
      ji["createdAt"] = v.created;
      J jv = ji;
      ji["comments"] = v.comments;
      EXPECT_EQ(issue_json(v), dump(ji)) << what;
      const std::vector<CommentEntry> comments = {{c, at(1)}, {{"c2", std::nullopt, "t"}, ""}};
      J list = J::array();
      list.push_back(jc);
      J jc2;
      jc2["id"] = "c2";
      jc2["author"] = nullptr;
      jc2["body"] = "";
      jc2["createdAt"] = "t";
      list.push_back(jc2);
      jv["comments"] = list;
      EXPECT_EQ(issue_view_json(v, comments), dump(jv)) << what;

      const PrView pr{UINT64_MAX, at(0), "open", at(1), "h", slot == 1, "id", "s", at(2), "t"};
      J jp;
      jp["number"] = pr.number;
      jp["title"] = pr.title;
      jp["state"] = pr.state;
      jp["base"] = pr.base;
      jp["head"] = pr.head;
      jp["draft"] = pr.draft;
      jp["databaseId"] = pr.database_id;
      jp["status"] = pr.status;
      jp["conclusion"] = opt(pr.conclusion);
      jp["createdAt"] = pr.created;
      EXPECT_EQ(pr_json(pr), dump(jp)) << what;

      const Label l{at(0), at(1), slot == 2 ? std::optional<std::string>() : at(2)};
      J jl;
      jl["name"] = l.name;
      jl["color"] = opt(l.color);
      jl["description"] = opt(l.description);
      EXPECT_EQ(label_json(l), dump(jl)) << what;

      const Milestone m{at(0), at(1), at(2), std::nullopt};
      J jm;
      jm["name"] = m.name;
      jm["state"] = m.state;
      jm["due"] = opt(m.due);
      jm["description"] = opt(m.description);
      EXPECT_EQ(milestone_json(m), dump(jm)) << what;

      J jr;
      jr["run"] = at(0);
      jr["verdict"] = at(1);
      jr["created"] = at(2);
      EXPECT_EQ(ci_run_json({at(0), at(1), at(2), {}}), dump(jr)) << what;

      for (const bool linked : {false, true}) {
        const TaskView tv{at(0), "todo", at(1),
                          at(2), "t",    linked ? std::optional<std::string>(t) : std::nullopt};
        J jt;
        jt["id"] = tv.id;
        jt["status"] = tv.status;
        jt["title"] = tv.title;
        jt["body"] = tv.body;
        jt["createdAt"] = tv.created;
        if (tv.issue) jt["issue"] = *tv.issue;
        EXPECT_EQ(task_json(tv), dump(jt)) << what;
      }

      const MergeRecord mr{at(0), slot == 1, "pass", {at(1), "b"}, at(2)};
      J jmr;
      jmr["pr"] = mr.pr;
      jmr["applied"] = mr.applied;
      jmr["verdict"] = mr.verdict;
      jmr["resolved"] = mr.resolved;
      jmr["created"] = mr.created;
      EXPECT_EQ(merge_record_json(mr), dump(jmr)) << what;

      const ReleaseView rv{at(0), slot == 1 ? std::optional<std::string>(t) : std::nullopt, "t",
                           at(2), "built"};
      J jrv;
      jrv["version"] = rv.version;
      jrv["title"] = opt(rv.title);
      jrv["created"] = rv.created;
      J jlist = jrv;
      jrv["body"] = rv.body;
      jrv["status"] = rv.status;
      jlist["status"] = rv.status;
      EXPECT_EQ(release_json(rv), dump(jrv)) << what;
      EXPECT_EQ(release_list_json(rv), dump(jlist)) << what;

      const InstallResult ir{at(0), at(1), at(2), "m"};
      J jir;
      jir["path"] = ir.path;
      jir["sha256"] = ir.sha256;
      jir["ref"] = ir.ref;
      jir["method"] = ir.method;
      EXPECT_EQ(install_result_json(ir), dump(jir)) << what;

      const WikiPageInfo w{at(0), at(1), 12345};
      J jw;
      jw["path"] = w.path;
      jw["title"] = w.title;
      jw["size"] = w.size;
      EXPECT_EQ(wiki_page_json(w), dump(jw)) << what;
    }
  }
}

}  // namespace
}  // namespace kelvo
