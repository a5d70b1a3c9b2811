// The JSON forms of the record views: compact objects with a fixed key order per view.
// Serialisers return the text; the output side prints it (cli/output.h).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"

namespace kelvo {

// An issue as every issue output shows it.
struct IssueView {
  uint64_t number = 0;  // 0 when the index does not hold the id
  std::string title;
  std::string state;
  std::vector<std::string> labels;
  std::vector<std::string> assignees;
  std::optional<std::string> milestone;
  std::string body;
  std::string created;
  uint64_t comments = 0;  // how many comments the issue has
};

// A comment of an issue with its body.
struct CommentEntry {
  IssueComment comment;
  std::string body;
};

struct TaskView {
  std::string id;
  std::string status;
  std::string title;
  std::string body;
  std::string created;
  std::optional<std::string> issue;  // the linked issue's id
};

struct PrView {
  uint64_t number = 0;
  std::string title;
  std::string state;
  std::string base;
  std::string head;
  bool draft = false;
  std::string database_id;  // the pull request's id
  std::string status;
  std::optional<std::string> conclusion;
  std::string created;
};

struct ReleaseView {
  std::string version;
  std::optional<std::string> title;
  std::string created;
  std::string body;
  std::string status;  // "built" or "none"
};

struct InstallResult {
  std::string path;
  std::string sha256;
  std::string ref;
  std::string method;
};

struct WikiPageInfo {
  std::string path;
  std::string title;
  uint64_t size = 0;  // bytes
};

using JqExpr = std::optional<std::string>;

std::string issue_json(const IssueView& view);

// The parts of an issue's list line, its texts borrowed from wherever the list holds them.
struct IssueJsonParts {
  uint64_t number = 0;
  std::string_view title;
  std::string_view state;
  std::vector<std::string_view> labels;
  std::vector<std::string_view> assignees;
  std::optional<std::string_view> milestone;
  std::string_view body;
  std::string_view created;
  uint64_t comments = 0;
};

// Appends the text issue_json gives for the same issue ("{}" when a text is not UTF-8), from
// texts the list holds as views.
void append_issue_json(std::string& out, const IssueJsonParts& parts);
std::string comment_json(const IssueComment& comment, std::string_view body);
std::string pr_json(const PrView& view);
std::string label_json(const Label& label);
std::string milestone_json(const Milestone& milestone);
std::string ci_run_json(const CiRun& run);
std::string task_json(const TaskView& view);

// More texts of views, for the printers and for callers that assemble lists themselves.
std::string merge_record_json(const MergeRecord& record);
std::string release_json(const ReleaseView& view);
// A release as the release list shows it: release_json without the body.
std::string release_list_json(const ReleaseView& view);
std::string install_result_json(const InstallResult& result);
std::string wiki_page_json(const WikiPageInfo& page);
std::string issue_view_json(const IssueView& view, std::span<const CommentEntry> comments);
std::string json_value_text(const nlohmann::json& value);

}  // namespace kelvo
