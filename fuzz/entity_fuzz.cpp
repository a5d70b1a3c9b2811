// libFuzzer target: arbitrary bytes through the whole entity text pipeline for every record
// type, through the registry path (caps, parse, list of records) and through the bare value
// layer, checking the invariants every success must hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/entity.h"
#include "core/records.h"
#include "core/text.h"
#include "core/yaml_describe.h"
#include "core/yaml_number.h"
#include "core/yaml_tree.h"

namespace {

using namespace kelvo;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Touches every node so that the sanitizers see the whole tree, and describes every scalar.
size_t walk(const YamlValue& v) {
  size_t n = 1 + yaml_unexpected(v).size();
  switch (v.kind()) {
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
      n += yaml_number_text(v).size();
      break;
    case YamlValue::Kind::Sequence:
      for (const YamlValue& x : v.as_sequence()) n += walk(x);
      break;
    case YamlValue::Kind::Mapping:
      for (const YamlEntry& e : v.as_mapping()) n += walk(e.key) + walk(e.value);
      break;
    case YamlValue::Kind::Tagged:
      n += walk(*v.as_tagged().value);
      break;
    default:
      break;
  }
  return n;
}

void check_error(const CoreError& e) {
  std::string m = e.message();
  require(m.find('\n') == std::string::npos && m.find('\r') == std::string::npos);
  if (e.kind == CoreErrorKind::Other) require(utf8_length(e.detail) <= 120);
}

template <typename T>
void load(std::string_view text) {
  auto r = parse_entity_text<T>(text, "x.md");
  if (!r) {
    check_error(r.error());
    return;
  }
  require(r->warnings.size() <= kUnknownWarningCap);
  require(validate_record(r->record, "x.md").ok());
  require(r->body.size() < text.size());
  require(text.ends_with(r->body));
}

template <typename T>
void load_registry(std::string_view text) {
  if (!check_indent_depth(text, "r.md") || !check_flow_and_alias_caps(text, "r.md")) return;
  auto v = parse_capped_yaml(text, "r.md");
  if (!v) {
    check_error(v.error());
    return;
  }
  require(yaml_value_depth(*v) <= kValueDepthCap);
  auto records = records_from_yaml<T>(*v);
  if (!records) check_error(deserialize_error_to_core("r.md", records.error().message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_utf8(text)) return 0;  // the readers refuse such bytes before any of this
  load<Issue>(text);
  load<IssueComment>(text);
  load<Pr>(text);
  load<Task>(text);
  load<MergeRecord>(text);
  load<CiRun>(text);
  load<ReleaseRec>(text);
  load_registry<Label>(text);
  load_registry<Milestone>(text);
  // The value layer alone, without the pre-parse caps: its own limits must hold.
  auto v = parse_yaml_value(text);
  if (v) {
    walk(*v);
    YamlValue copy = *v;
    require(copy == *v);
  } else {
    require(!v.error().message.empty());
  }
  return 0;
}
