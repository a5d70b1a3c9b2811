// The ten record types read from YAML, with their fields in declared order, their reading from
// a parsed value, the id and timestamp checks, and the validators that run after reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/yaml_value.h"

namespace kelvo {

struct Issue {
  std::string id;
  std::string title;
  std::string state;
  std::vector<std::string> labels;
  std::vector<std::string> assignees;
  std::optional<std::string> milestone;
  std::string created;
  std::optional<std::string> updated;
  bool operator==(const Issue&) const = default;
};

struct IssueComment {
  std::string id;
  std::optional<std::string> author;
  std::string created;
  bool operator==(const IssueComment&) const = default;
};

struct Pr {
  std::string id;
  std::string title;
  std::string state;
  std::string base;
  std::string head;
  bool draft = false;
  std::vector<std::string> issues;
  std::optional<std::string> ci;
  std::string created;
  std::optional<std::string> updated;
  bool operator==(const Pr&) const = default;
};

// A task file's `issue` link is no field of the record; the task commands read it themselves.
struct Task {
  std::string id;
  std::string title;
  std::string status;
  std::optional<std::string> assignee;
  std::string created;
  std::optional<std::string> updated;
  std::optional<std::string> closed;
  bool operator==(const Task&) const = default;
};

struct Label {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  bool operator==(const Label&) const = default;
};

struct Milestone {
  std::string name;
  std::string state = "open";
  std::optional<std::string> due;
  std::optional<std::string> description;
  bool operator==(const Milestone&) const = default;
};

struct MergeRecord {
  std::string pr;
  bool applied = false;
  std::string verdict;
  std::vector<std::string> resolved;
  std::string created;
  bool operator==(const MergeRecord&) const = default;
};

struct CiRunStep {
  std::string name;
  int32_t exit = 0;
  uint64_t duration_ms = 0;
  bool operator==(const CiRunStep&) const = default;
};

struct CiRun {
  std::string run;
  std::string verdict;
  std::string created;
  std::vector<CiRunStep> steps;
  bool operator==(const CiRun&) const = default;
};

struct ReleaseRec {
  std::string version;
  std::optional<std::string> title;
  std::string created;
  std::optional<std::string> sha;
  bool operator==(const ReleaseRec&) const = default;
};

// State words, each list in its fixed order.
inline constexpr std::array<std::string_view, 4> kIssueStates = {"open", "in-progress", "closed",
                                                                 "archived"};
inline constexpr std::array<std::string_view, 3> kPrStates = {"open", "closed", "merged"};
inline constexpr std::array<std::string_view, 4> kCiVerdicts = {"pass", "fail", "running",
                                                                "cancelled"};
inline constexpr std::array<std::string_view, 2> kMergeVerdicts = {"pass", "fail"};
inline constexpr std::array<std::string_view, 4> kTaskStatuses = {"todo", "doing", "blocked",
                                                                  "done"};
inline constexpr std::array<std::string_view, 2> kMilestoneStates = {"open", "closed"};

// Per record type: the expected-part text of its reading errors and the top-level keys that
// draw no unknown-key warning (its field names, then "schema" for records in files of their own;
// task files also know "issue", which the task loader adds itself).
template <typename T>
struct RecordTraits;

template <>
struct RecordTraits<Issue> {
  static constexpr std::string_view kExpected = "struct Issue";
  static constexpr std::array<std::string_view, 9> kKnownKeys = {
      "id", "title", "state", "labels", "assignees", "milestone", "created", "updated", "schema"};
};
template <>
struct RecordTraits<IssueComment> {
  static constexpr std::string_view kExpected = "struct IssueComment";
  static constexpr std::array<std::string_view, 4> kKnownKeys = {"id", "author", "created",
                                                                 "schema"};
};
template <>
struct RecordTraits<Pr> {
  static constexpr std::string_view kExpected = "struct Pr";
  static constexpr std::array<std::string_view, 11> kKnownKeys = {
      "id",     "title", "state",   "base",    "head",  "draft",
      "issues", "ci",    "created", "updated", "schema"};
};
template <>
struct RecordTraits<Task> {
  static constexpr std::string_view kExpected = "struct Task";
  static constexpr std::array<std::string_view, 8> kKnownKeys = {
      "id", "title", "status", "assignee", "created", "updated", "closed", "schema"};
};
template <>
struct RecordTraits<Label> {
  static constexpr std::string_view kExpected = "struct Label";
  static constexpr std::array<std::string_view, 3> kKnownKeys = {"name", "color", "description"};
};
template <>
struct RecordTraits<Milestone> {
  static constexpr std::string_view kExpected = "struct Milestone";
  static constexpr std::array<std::string_view, 4> kKnownKeys = {"name", "state", "due",
                                                                 "description"};
};
template <>
struct RecordTraits<MergeRecord> {
  static constexpr std::string_view kExpected = "struct MergeRecord";
  static constexpr std::array<std::string_view, 6> kKnownKeys = {"pr",       "applied", "verdict",
                                                                 "resolved", "created", "schema"};
};
template <>
struct RecordTraits<CiRunStep> {
  static constexpr std::string_view kExpected = "struct CiRunStep";
  static constexpr std::array<std::string_view, 3> kKnownKeys = {"name", "exit", "duration_ms"};
};
template <>
struct RecordTraits<CiRun> {
  static constexpr std::string_view kExpected = "struct CiRun";
  static constexpr std::array<std::string_view, 5> kKnownKeys = {"run", "verdict", "created",
                                                                 "steps", "schema"};
};
template <>
struct RecordTraits<ReleaseRec> {
  static constexpr std::string_view kExpected = "struct ReleaseRec";
  static constexpr std::array<std::string_view, 5> kKnownKeys = {"version", "title", "created",
                                                                 "sha", "schema"};
};

template <typename T>
std::span<const std::string_view> known_keys() {
  return RecordTraits<T>::kKnownKeys;
}

// Reads a record from a parsed value: tags removed, null read as an empty mapping, a mapping
// field by field; the error text is the value layer's ("missing field `id`", "invalid type:
// integer `12`, expected a string", ...), to be turned into a CoreError with
// deserialize_error_to_core. Defined for the ten record types.
template <typename T>
Result<T, YamlError> record_from_yaml(const YamlValue& value);

template <>
Result<Issue, YamlError> record_from_yaml<Issue>(const YamlValue& value);
template <>
Result<IssueComment, YamlError> record_from_yaml<IssueComment>(const YamlValue& value);
template <>
Result<Pr, YamlError> record_from_yaml<Pr>(const YamlValue& value);
template <>
Result<Task, YamlError> record_from_yaml<Task>(const YamlValue& value);
template <>
Result<Label, YamlError> record_from_yaml<Label>(const YamlValue& value);
template <>
Result<Milestone, YamlError> record_from_yaml<Milestone>(const YamlValue& value);
template <>
Result<MergeRecord, YamlError> record_from_yaml<MergeRecord>(const YamlValue& value);
template <>
Result<CiRunStep, YamlError> record_from_yaml<CiRunStep>(const YamlValue& value);
template <>
Result<CiRun, YamlError> record_from_yaml<CiRun>(const YamlValue& value);
template <>
Result<ReleaseRec, YamlError> record_from_yaml<ReleaseRec>(const YamlValue& value);

// Reads a list of records (a registry): null gives the empty list, a sequence one record per
// element, anything else fails with expected "a sequence".
template <typename T>
Result<std::vector<T>, YamlError> records_from_yaml(const YamlValue& value);

// A version-4 UUID in canonical lower-case form.
bool is_uuid4(std::string_view s);
// YYYY-MM-DDTHH:MM:SS, optionally "." and 1 to 9 digits, then "Z".
bool is_timestamp(std::string_view s);

CoreResult<void> check_id_field(std::string_view value, std::string_view label);
CoreResult<void> check_one_of(std::string_view value, std::span<const std::string_view> words,
                              std::string_view field, std::string_view label);
CoreResult<void> check_timestamp_field(std::string_view value, std::string_view field,
                                       std::string_view label);

// Each returns the first failing check as BadValue with the label and the field name.
CoreResult<void> validate_issue(const Issue& r, std::string_view label);
CoreResult<void> validate_comment(const IssueComment& r, std::string_view label);
CoreResult<void> validate_pr(const Pr& r, std::string_view label);
CoreResult<void> validate_task(const Task& r, std::string_view label);
// Its label is always "milestones.md".
CoreResult<void> validate_milestone_state(std::string_view state);
CoreResult<void> validate_merge_record(const MergeRecord& r, std::string_view label);
CoreResult<void> validate_ci_run(const CiRun& r, std::string_view label);
CoreResult<void> validate_release(const ReleaseRec& r, std::string_view label);

// The validator of each record type, for the generic entity pipeline (Label and CiRunStep have
// none and always pass; a Milestone checks its state).
CoreResult<void> validate_record(const Issue& r, std::string_view label);
CoreResult<void> validate_record(const IssueComment& r, std::string_view label);
CoreResult<void> validate_record(const Pr& r, std::string_view label);
CoreResult<void> validate_record(const Task& r, std::string_view label);
CoreResult<void> validate_record(const Label& r, std::string_view label);
CoreResult<void> validate_record(const Milestone& r, std::string_view label);
CoreResult<void> validate_record(const MergeRecord& r, std::string_view label);
CoreResult<void> validate_record(const CiRunStep& r, std::string_view label);
CoreResult<void> validate_record(const CiRun& r, std::string_view label);
CoreResult<void> validate_record(const ReleaseRec& r, std::string_view label);

}  // namespace kelvo
