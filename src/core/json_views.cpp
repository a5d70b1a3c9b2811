// Record views to compact JSON through nlohmann's ordered_json; a view that cannot be
// serialised (text that is not UTF-8) prints as "{}".
#include "core/json_views.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace kelvo {

namespace {

using nlohmann::ordered_json;

ordered_json opt(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

template <typename Json>
std::string dump_or_empty(const Json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

ordered_json comment_object(const IssueComment& c, std::string_view body) {
  ordered_json j;
  j["id"] = c.id;
  j["author"] = opt(c.author);
  j["body"] = body;
  j["createdAt"] = c.created;
  return j;
}

// The members every issue view shares, up to createdAt.
ordered_json issue_object(const IssueView& v) {
  ordered_json j;
  j["number"] = v.number;
  j["title"] = v.title;
  j["state"] = v.state;
  j["labels"] = v.labels;
  j["assignees"] = v.assignees;
  j["milestone"] = opt(v.milestone);
  j["body"] = v.body;
  j["createdAt"] = v.created;
  return j;
}

}  // namespace

std::string issue_json(const IssueView& view) {
  ordered_json j = issue_object(view);
  j["comments"] = view.comments;
  return dump_or_empty(j);
}

namespace {

// Appends one text as dump() writes it, quotes included; false when it is not UTF-8.
bool append_json_text(std::string& out, std::string_view text) {
  try {
    out += ordered_json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool append_json_texts(std::string& out, const std::vector<std::string_view>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    if (!append_json_text(out, texts[i])) return false;
  }
  out += ']';
  return true;
}

}  // namespace

// The members one by one in issue_json's order, each text escaped by dump(): a list of many
// issues spent most of its time building and taking apart a JSON value for each line.
void append_issue_json(std::string& out, const IssueJsonParts& p) {
  const size_t start = out.size();
  out += "{\"number\":";
  out += std::to_string(p.number);
  out += ",\"title\":";
  bool ok = append_json_text(out, p.title);
  out += ",\"state\":";
  ok = ok && append_json_text(out, p.state);
  out += ",\"labels\":";
  ok = ok && append_json_texts(out, p.labels);
  out += ",\"assignees\":";
  ok = ok && append_json_texts(out, p.assignees);
  out += ",\"milestone\":";
  if (p.milestone) {
    ok = ok && append_json_text(out, *p.milestone);
  } else {
    out += "null";
  }
  out += ",\"body\":";
  ok = ok && append_json_text(out, p.body);
  out += ",\"createdAt\":";
  ok = ok && append_json_text(out, p.created);
  out += ",\"comments\":";
  out += std::to_string(p.comments);
  out += '}';
  if (!ok) {
    out.resize(start);
    out += "{}";
  }
}

std::string issue_view_json(const IssueView& view, std::span<const CommentEntry> comments) {
  ordered_json j = issue_object(view);
  ordered_json list = ordered_json::array();
  for (const auto& c : comments) list.push_back(comment_object(c.comment, c.body));
  j["comments"] = std::move(list);
  return dump_or_empty(j);
}

std::string comment_json(const IssueComment& comment, std::string_view body) {
  return dump_or_empty(comment_object(comment, body));
}

std::string pr_json(const PrView& v) {
  ordered_json j;
  j["number"] = v.number;
  j["title"] = v.title;
  j["state"] = v.state;
  j["base"] = v.base;
  j["head"] = v.head;
  j["draft"] = v.draft;
  j["databaseId"] = v.database_id;
  j["status"] = v.status;
  j["conclusion"] = opt(v.conclusion);
  j["createdAt"] = v.created;
  return dump_or_empty(j);
}

std::string label_json(const Label& label) {
  ordered_json j;
  j["name"] = label.name;
  j["color"] = opt(label.color);
  j["description"] = opt(label.description);
  return dump_or_empty(j);
}

std::string milestone_json(const Milestone& m) {
  ordered_json j;
  j["name"] = m.name;
  j["state"] = m.state;
  j["due"] = opt(m.due);
  j["description"] = opt(m.description);
  return dump_or_empty(j);
}

std::string ci_run_json(const CiRun& run) {
  ordered_json j;
  j["run"] = run.run;
  j["verdict"] = run.verdict;
  j["created"] = run.created;
  return dump_or_empty(j);
}

std::string task_json(const TaskView& v) {
  ordered_json j;
  j["id"] = v.id;
  j["status"] = v.status;
  j["title"] = v.title;
  j["body"] = v.body;
  j["createdAt"] = v.created;
  if (v.issue) j["issue"] = *v.issue;
  return dump_or_empty(j);
}

std::string merge_record_json(const MergeRecord& r) {
  ordered_json j;
  j["pr"] = r.pr;
  j["applied"] = r.applied;
  j["verdict"] = r.verdict;
  j["resolved"] = r.resolved;
  j["created"] = r.created;
  return dump_or_empty(j);
}

std::string release_json(const ReleaseView& v) {
  ordered_json j;
  j["version"] = v.version;
  j["title"] = opt(v.title);
  j["created"] = v.created;
  j["body"] = v.body;
  j["status"] = v.status;
  return dump_or_empty(j);
}

std::string install_result_json(const InstallResult& r) {
  ordered_json j;
  j["path"] = r.path;
  j["sha256"] = r.sha256;
  j["ref"] = r.ref;
  j["method"] = r.method;
  return dump_or_empty(j);
}

std::string wiki_page_json(const WikiPageInfo& p) {
  ordered_json j;
  j["path"] = p.path;
  j["title"] = p.title;
  j["size"] = p.size;
  return dump_or_empty(j);
}

std::string json_value_text(const nlohmann::json& value) { return dump_or_empty(value); }

}  // namespace kelvo
