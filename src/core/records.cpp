// Reading the record types from parsed YAML values, the id and timestamp checks, and the
// validators.
#include "core/records.h"

#include <bitset>
#include <cstring>
#include <limits>
#include <utility>

#include "core/yaml_describe.h"

namespace kelvo {

namespace {

using Fail = std::optional<YamlError>;

YamlError custom(std::string text) { return YamlError{std::move(text)}; }

Fail read_value(const YamlValue& v, std::string& out) {
  if (!v.is_string()) return yaml_invalid_type(v, "a string");
  out = v.as_string();
  return std::nullopt;
}

Fail read_value(const YamlValue& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return yaml_invalid_type(v, "a string");
  out = v.as_string();
  return std::nullopt;
}

Fail read_value(const YamlValue& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return std::nullopt;
  if (!v.is_sequence()) return yaml_invalid_type(v, "a sequence");
  out.reserve(v.as_sequence().size());
  for (const YamlValue& item : v.as_sequence()) {
    const YamlValue& s = item.untagged();
    if (!s.is_string()) return yaml_invalid_type(s, "a string");
    out.push_back(s.as_string());
  }
  return std::nullopt;
}

Fail read_value(const YamlValue& v, bool& out) {
  if (!v.is_bool()) return yaml_invalid_type(v, "a boolean");
  out = v.as_bool();
  return std::nullopt;
}

Fail read_value(const YamlValue& v, int32_t& out) {
  if (!v.is_int()) return yaml_invalid_type(v, "i32");
  const YamlInt& i = v.as_int();
  constexpr uint64_t kMaxPos = std::numeric_limits<int32_t>::max();
  constexpr uint64_t kMaxNeg = kMaxPos + 1;
  if (i.negative ? i.magnitude > kMaxNeg : i.magnitude > kMaxPos) {
    return yaml_invalid_value(v, "i32");
  }
  out = static_cast<int32_t>(i.as_i64());
  return std::nullopt;
}

Fail read_value(const YamlValue& v, uint64_t& out) {
  if (!v.is_int()) return yaml_invalid_type(v, "u64");
  const YamlInt& i = v.as_int();
  if (i.negative) return yaml_invalid_value(v, "u64");
  out = i.magnitude;
  return std::nullopt;
}

Fail read_value(const YamlValue& v, std::vector<CiRunStep>& out) {
  out.clear();
  if (v.is_null()) return std::nullopt;
  if (!v.is_sequence()) return yaml_invalid_type(v, "a sequence");
  out.reserve(v.as_sequence().size());
  for (const YamlValue& item : v.as_sequence()) {
    auto step = record_from_yaml<CiRunStep>(item);
    if (!step) return std::move(step).error();
    out.push_back(std::move(step).value());
  }
  return std::nullopt;
}

constexpr bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
int two_digits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

CoreResult<void> bad(std::string_view label, std::string_view field) {
  return Err<CoreError>{bad_value_error(label, field)};
}

CoreResult<void> check_optional_timestamp(const std::optional<std::string>& v,
                                          std::string_view field, std::string_view label) {
  if (v) return check_timestamp_field(*v, field, label);
  return {};
}

}  // namespace

namespace {

template <typename T, typename F, size_t... I>
bool any_field_of(F& fn, std::index_sequence<I...>) {
  return (fn(std::integral_constant<size_t, I>{}, std::get<I>(RecordTraits<T>::kFields)) || ...);
}

// Calls `fn(index, field)` on the record's fields in declared order until one returns true.
template <typename T, typename F>
bool any_field(F&& fn) {
  return any_field_of<T>(fn, std::make_index_sequence<kFieldCount<T>>{});
}

}  // namespace

// Walks a record's mapping: keys untagged, non-string keys refused, unknown keys skipped, each
// field at most once, then the first missing required field in declared order. Fields that are
// absent keep the values of a default-made record.
template <typename T>
Result<T, YamlError> record_from_yaml(const YamlValue& value) {
  T r;
  std::bitset<kFieldCount<T>> seen;
  Fail f;
  const YamlValue& v = value.untagged();
  if (v.is_mapping()) {
    for (const YamlEntry& e : v.as_mapping()) {
      const YamlValue& key = e.key.untagged();
      if (!key.is_string()) return Err<YamlError>{yaml_invalid_type(key, "field identifier")};
      const std::string& k = key.as_string();
      any_field<T>([&](auto i, const auto& field) {
        // The length first: most names differ in it, and the test stays inline.
        if (field.name.size() != k.size() ||
            std::memcmp(field.name.data(), k.data(), k.size()) != 0) {
          return false;
        }
        if (seen[i]) {
          f = custom("duplicate field `" + k + "`");
        } else if (Fail bad = read_value(e.value.untagged(), r.*field.member)) {
          f = std::move(bad);
        } else {
          seen.set(i);
        }
        return true;
      });
      if (f) return Err<YamlError>{std::move(*f)};
    }
  } else if (!v.is_null()) {
    return Err<YamlError>{yaml_invalid_type(v, RecordTraits<T>::kExpected)};
  }
  any_field<T>([&](auto i, const auto& field) {
    if (!field.required || seen[i]) return false;
    f = custom("missing field `" + std::string(field.name) + "`");
    return true;
  });
  if (f) return Err<YamlError>{std::move(*f)};
  return r;
}

template Result<Issue, YamlError> record_from_yaml<Issue>(const YamlValue&);
template Result<IssueComment, YamlError> record_from_yaml<IssueComment>(const YamlValue&);
template Result<Pr, YamlError> record_from_yaml<Pr>(const YamlValue&);
template Result<Task, YamlError> record_from_yaml<Task>(const YamlValue&);
template Result<Label, YamlError> record_from_yaml<Label>(const YamlValue&);
template Result<Milestone, YamlError> record_from_yaml<Milestone>(const YamlValue&);
template Result<MergeRecord, YamlError> record_from_yaml<MergeRecord>(const YamlValue&);
template Result<CiRunStep, YamlError> record_from_yaml<CiRunStep>(const YamlValue&);
template Result<CiRun, YamlError> record_from_yaml<CiRun>(const YamlValue&);
template Result<ReleaseRec, YamlError> record_from_yaml<ReleaseRec>(const YamlValue&);

template <typename T>
Result<std::vector<T>, YamlError> records_from_yaml(const YamlValue& value) {
  const YamlValue& v = value.untagged();
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_sequence()) return Err<YamlError>{yaml_invalid_type(v, "a sequence")};
  out.reserve(v.as_sequence().size());
  for (const YamlValue& item : v.as_sequence()) {
    auto r = record_from_yaml<T>(item);
    if (!r) return forward_error(std::move(r));
    out.push_back(std::move(r).value());
  }
  return out;
}

template Result<std::vector<Label>, YamlError> records_from_yaml<Label>(const YamlValue&);
template Result<std::vector<Milestone>, YamlError> records_from_yaml<Milestone>(const YamlValue&);

bool is_uuid4(std::string_view s) {
  if (s.size() != 36) return false;
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  if (s[14] != '4') return false;
  if (s[19] != '8' && s[19] != '9' && s[19] != 'a' && s[19] != 'b') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!is_hex_lower(s[i])) return false;
  }
  return true;
}

bool is_timestamp(std::string_view s) {
  if (s.empty() || s.back() != 'Z') return false;
  std::string_view stem = s.substr(0, s.size() - 1);
  if (size_t dot = stem.find('.'); dot != std::string_view::npos) {
    std::string_view frac = stem.substr(dot + 1);
    if (frac.empty() || frac.size() > 9) return false;
    for (char c : frac) {
      if (!is_digit(c)) return false;
    }
    stem = stem.substr(0, dot);
  }
  if (stem.size() != 19) return false;
  for (size_t i = 0; i < 19; ++i) {
    char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !is_digit(stem[i]) : stem[i] != want) return false;
  }
  int month = two_digits(stem, 5), day = two_digits(stem, 8);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && two_digits(stem, 11) <= 23 &&
         two_digits(stem, 14) <= 59 && two_digits(stem, 17) <= 60;
}

CoreResult<void> check_id_field(std::string_view value, std::string_view label) {
  if (!is_uuid4(value)) return bad(label, "id");
  return {};
}

CoreResult<void> check_one_of(std::string_view value, std::span<const std::string_view> words,
                              std::string_view field, std::string_view label) {
  for (std::string_view w : words) {
    if (w == value) return {};
  }
  return bad(label, field);
}

CoreResult<void> check_timestamp_field(std::string_view value, std::string_view field,
                                       std::string_view label) {
  if (!is_timestamp(value)) return bad(label, field);
  return {};
}

#define KELVO_TRY(expr)                   \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (false)

CoreResult<void> validate_issue(const Issue& r, std::string_view label) {
  KELVO_TRY(check_id_field(r.id, label));
  KELVO_TRY(check_one_of(r.state, kIssueStates, "state", label));
  KELVO_TRY(check_timestamp_field(r.created, "created", label));
  return check_optional_timestamp(r.updated, "updated", label);
}

CoreResult<void> validate_comment(const IssueComment& r, std::string_view label) {
  KELVO_TRY(check_id_field(r.id, label));
  return check_timestamp_field(r.created, "created", label);
}

CoreResult<void> validate_pr(const Pr& r, std::string_view label) {
  KELVO_TRY(check_id_field(r.id, label));
  KELVO_TRY(check_one_of(r.state, kPrStates, "state", label));
  for (const std::string& issue : r.issues) {
    if (!is_uuid4(issue)) return bad(label, "issues");
  }
  if (r.ci) KELVO_TRY(check_one_of(*r.ci, kCiVerdicts, "ci", label));
  KELVO_TRY(check_timestamp_field(r.created, "created", label));
  return check_optional_timestamp(r.updated, "updated", label);
}

CoreResult<void> validate_task(const Task& r, std::string_view label) {
  KELVO_TRY(check_id_field(r.id, label));
  KELVO_TRY(check_one_of(r.status, kTaskStatuses, "status", label));
  KELVO_TRY(check_timestamp_field(r.created, "created", label));
  KELVO_TRY(check_optional_timestamp(r.updated, "updated", label));
  return check_optional_timestamp(r.closed, "closed", label);
}

CoreResult<void> validate_milestone_state(std::string_view state) {
  return check_one_of(state, kMilestoneStates, "state", "milestones.md");
}

CoreResult<void> validate_merge_record(const MergeRecord& r, std::string_view label) {
  if (!is_uuid4(r.pr)) return bad(label, "pr");
  KELVO_TRY(check_one_of(r.verdict, kMergeVerdicts, "verdict", label));
  return check_timestamp_field(r.created, "created", label);
}

CoreResult<void> validate_ci_run(const CiRun& r, std::string_view label) {
  KELVO_TRY(check_one_of(r.verdict, kCiVerdicts, "verdict", label));
  return check_timestamp_field(r.created, "created", label);
}

CoreResult<void> validate_release(const ReleaseRec& r, std::string_view label) {
  return check_timestamp_field(r.created, "created", label);
}

#undef KELVO_TRY

CoreResult<void> validate_record(const Issue& r, std::string_view label) {
  return validate_issue(r, label);
}
CoreResult<void> validate_record(const IssueComment& r, std::string_view label) {
  return validate_comment(r, label);
}
CoreResult<void> validate_record(const Pr& r, std::string_view label) {
  return validate_pr(r, label);
}
CoreResult<void> validate_record(const Task& r, std::string_view label) {
  return validate_task(r, label);
}
CoreResult<void> validate_record(const Label&, std::string_view) { return {}; }
CoreResult<void> validate_record(const Milestone& r, std::string_view) {
  return validate_milestone_state(r.state);
}
CoreResult<void> validate_record(const MergeRecord& r, std::string_view label) {
  return validate_merge_record(r, label);
}
CoreResult<void> validate_record(const CiRun& r, std::string_view label) {
  return validate_ci_run(r, label);
}
CoreResult<void> validate_record(const ReleaseRec& r, std::string_view label) {
  return validate_release(r, label);
}

}  // namespace kelvo
