// The ten record types read from YAML, with their fields in declared order, their reading from
// a parsed value, the id and timestamp checks, and the validators that run after reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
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

// One field of a record: its key, its member, and whether a file without it fails. A field
// that is not required takes the value it has in a default-made record (empty list, false, 0,
// absent, a milestone's "open"). The member's type says how its value is read and written.
template <typename T, typename V>
struct Field {
  std::string_view name;
  V T::*member;
  bool required;
};

template <typename T, typename V>
constexpr Field<T, V> required(std::string_view name, V T::*member) {
  return {name, member, true};
}
template <typename T, typename V>
constexpr Field<T, V> defaulted(std::string_view name, V T::*member) {
  return {name, member, false};
}

// Per record type: the expected-part text of its reading errors, its fields in declared order
// (read, checked for presence, written and listed as known keys from this one description),
// and whether it lives in a file of its own, whose known keys end with "schema".
template <typename T>
struct RecordTraits;

template <>
struct RecordTraits<Issue> {
  static constexpr std::string_view kExpected = "struct Issue";
  static constexpr bool kOwnFile = true;
  static constexpr auto kFields = std::make_tuple(
      required("id", &Issue::id), required("title", &Issue::title),
      required("state", &Issue::state), defaulted("labels", &Issue::labels),
      defaulted("assignees", &Issue::assignees), defaulted("milestone", &Issue::milestone),
      required("created", &Issue::created), defaulted("updated", &Issue::updated));
};
template <>
struct RecordTraits<IssueComment> {
  static constexpr std::string_view kExpected = "struct IssueComment";
  static constexpr bool kOwnFile = true;
  static constexpr auto kFields =
      std::make_tuple(required("id", &IssueComment::id), defaulted("author", &IssueComment::author),
                      required("created", &IssueComment::created));
};
template <>
struct RecordTraits<Pr> {
  static constexpr std::string_view kExpected = "struct Pr";
  static constexpr bool kOwnFile = true;
  static constexpr auto kFields = std::make_tuple(
      required("id", &Pr::id), required("title", &Pr::title), required("state", &Pr::state),
      required("base", &Pr::base), required("head", &Pr::head), defaulted("draft", &Pr::draft),
      defaulted("issues", &Pr::issues), defaulted("ci", &Pr::ci), required("created", &Pr::created),
      defaulted("updated", &Pr::updated));
};
template <>
struct RecordTraits<Task> {
  static constexpr std::string_view kExpected = "struct Task";
  static constexpr bool kOwnFile = true;
  static constexpr auto kFields = std::make_tuple(
      required("id", &Task::id), required("title", &Task::title), required("status", &Task::status),
      defaulted("assignee", &Task::assignee), required("created", &Task::created),
      defaulted("updated", &Task::updated), defaulted("closed", &Task::closed));
};
template <>
struct RecordTraits<Label> {
  static constexpr std::string_view kExpected = "struct Label";
  static constexpr bool kOwnFile = false;
  static constexpr auto kFields =
      std::make_tuple(required("name", &Label::name), defaulted("color", &Label::color),
                      defaulted("description", &Label::description));
};
template <>
struct RecordTraits<Milestone> {
  static constexpr std::string_view kExpected = "struct Milestone";
  static constexpr bool kOwnFile = false;
  static constexpr auto kFields = std::make_tuple(
      required("name", &Milestone::name), defaulted("state", &Milestone::state),
      defaulted("due", &Milestone::due), defaulted("description", &Milestone::description));
};
template <>
struct RecordTraits<MergeRecord> {
  static constexpr std::string_view kExpected = "struct MergeRecord";
  static constexpr bool kOwnFile = true;
  static constexpr auto kFields = std::make_tuple(
      required("pr", &MergeRecord::pr), defaulted("applied", &MergeRecord::applied),
      required("verdict", &MergeRecord::verdict), defaulted("resolved", &MergeRecord::resolved),
      required("created", &MergeRecord::created));
};
template <>
struct RecordTraits<CiRunStep> {
  static constexpr std::string_view kExpected = "struct CiRunStep";
  static constexpr bool kOwnFile = false;
  static constexpr auto kFields =
      std::make_tuple(required("name", &CiRunStep::name), required("exit", &CiRunStep::exit),
                      defaulted("duration_ms", &CiRunStep::duration_ms));
};
template <>
struct RecordTraits<CiRun> {
  static constexpr std::string_view kExpected = "struct CiRun";
  static constexpr bool kOwnFile = true;
  static constexpr auto kFields =
      std::make_tuple(required("run", &CiRun::run), required("verdict", &CiRun::verdict),
                      required("created", &CiRun::created), defaulted("steps", &CiRun::steps));
};
template <>
struct RecordTraits<ReleaseRec> {
  static constexpr std::string_view kExpected = "struct ReleaseRec";
  static constexpr bool kOwnFile = true;
  static constexpr auto kFields = std::make_tuple(
      required("version", &ReleaseRec::version), defaulted("title", &ReleaseRec::title),
      required("created", &ReleaseRec::created), defaulted("sha", &ReleaseRec::sha));
};

template <typename T>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(RecordTraits<T>::kFields)>;

// The top-level keys a record's file may carry without an unknown-key warning: the field
// names, then `extra` keys that are no field (a task file's issue link), then "schema" for
// records in files of their own.
template <typename T, size_t M = 0>
constexpr auto file_keys(const std::array<std::string_view, M>& extra = {}) {
  std::array<std::string_view, kFieldCount<T> + M + (RecordTraits<T>::kOwnFile ? 1 : 0)> out{};
  size_t i = 0;
  std::apply([&](const auto&... f) { ((out[i++] = f.name), ...); }, RecordTraits<T>::kFields);
  for (std::string_view k : extra) out[i++] = k;
  if constexpr (RecordTraits<T>::kOwnFile) out[i] = "schema";
  return out;
}

template <typename T>
inline constexpr auto kKnownKeys = file_keys<T>();

template <typename T>
std::span<const std::string_view> known_keys() {
  return kKnownKeys<T>;
}

// Reads a record from a parsed value: tags removed, null read as an empty mapping, a mapping
// field by field; the error text is the value layer's ("missing field `id`", "invalid type:
// integer `12`, expected a string", ...), to be turned into a CoreError with
// deserialize_error_to_core. Defined for the ten record types.
template <typename T>
Result<T, YamlError> record_from_yaml(const YamlValue& value);

// Reads a list of records (a registry: Label or Milestone): null gives the empty list, a
// sequence one record per element, anything else fails with expected "a sequence".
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

// The validator of each record type, for the generic entity pipeline and the registries (Label
// has none and always passes; a Milestone checks its state).
CoreResult<void> validate_record(const Issue& r, std::string_view label);
CoreResult<void> validate_record(const IssueComment& r, std::string_view label);
CoreResult<void> validate_record(const Pr& r, std::string_view label);
CoreResult<void> validate_record(const Task& r, std::string_view label);
CoreResult<void> validate_record(const Label& r, std::string_view label);
CoreResult<void> validate_record(const Milestone& r, std::string_view label);
CoreResult<void> validate_record(const MergeRecord& r, std::string_view label);
CoreResult<void> validate_record(const CiRun& r, std::string_view label);
CoreResult<void> validate_record(const ReleaseRec& r, std::string_view label);

}  // namespace kelvo
