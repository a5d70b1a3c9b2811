// The entity file pipeline: capped read, UTF-8, "---" front matter, the cheap pre-parse caps,
// the YAML parse, the depth cap, unknown-key and older-schema warnings, the record and its
// validator.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/store_io.h"
#include "core/yaml_value.h"

namespace kelvo {

inline constexpr size_t kIndentCap = 65;
inline constexpr size_t kFlowDepthCap = 32;
inline constexpr size_t kAliasCap = 100;
inline constexpr size_t kValueDepthCap = 32;
inline constexpr size_t kUnknownWarningCap = 16;
inline constexpr size_t kSchemaShownChars = 32;

// What reading an entity file yields; the caller prints the warnings (each unknown-key warning
// as "warning: <label>: <warning>", then the schema warning as "warning: <warning>").
template <typename T>
struct LoadedEntity {
  T record;
  std::string body;
  std::vector<std::string> warnings;
  std::optional<std::string> schema_warning;
};

struct FrontMatterSplit {
  std::string_view front_matter;
  std::string_view body;
};

CoreResult<FrontMatterSplit> split_front_matter(std::string_view label, std::string_view text);
// More than 65 leading spaces on a line: TooDeep.
CoreResult<void> check_indent_depth(std::string_view front_matter, std::string_view label);
// More than 32 open flow brackets: TooDeep; more than 100 "*" outside quotes: TooManyAliases.
CoreResult<void> check_flow_and_alias_caps(std::string_view front_matter, std::string_view label);

size_t yaml_value_depth(const YamlValue& value);
std::vector<std::string> unknown_field_warnings(const YamlValue& value,
                                                std::span<const std::string_view> known_keys);
std::optional<std::string> schema_warning(const YamlValue& value, std::string_view label);

// Parses YAML text that passed the pre-scans: a parse failure becomes a one-line Other, a value
// nested deeper than 32 TooDeep. Registries and ci.env use it without fences.
CoreResult<YamlValue> parse_capped_yaml(std::string_view yaml, std::string_view label);

// The pipeline up to the parsed front matter and its warnings, for loaders that read more than
// the record from it.
struct FrontMatterValue {
  YamlValue value;
  std::string body;
  std::vector<std::string> warnings;
  std::optional<std::string> schema_warning;
};
CoreResult<FrontMatterValue> parse_front_matter(std::string_view text, std::string_view label,
                                                std::span<const std::string_view> known_keys);

// Reads a record of type T from a parsed value, the error converted for the file's label.
template <typename T>
CoreResult<T> deserialize_record(const YamlValue& value, std::string_view label) {
  auto r = record_from_yaml<T>(value);
  if (!r) return Err<CoreError>{deserialize_error_to_core(label, r.error().message)};
  return std::move(r).value();
}

// The whole pipeline over a text already in memory, labelled by the caller.
template <typename T>
CoreResult<LoadedEntity<T>> parse_entity_text(
    std::string_view text, std::string_view label,
    std::span<const std::string_view> keys = known_keys<T>()) {
  auto fm = parse_front_matter(text, label, keys);
  if (!fm) return forward_error(std::move(fm));
  auto record = deserialize_record<T>(fm->value, label);
  if (!record) return forward_error(std::move(record));
  auto valid = validate_record(*record, label);
  if (!valid) return forward_error(std::move(valid));
  return LoadedEntity<T>{std::move(record).value(), std::move(fm->body), std::move(fm->warnings),
                         std::move(fm->schema_warning)};
}

// The file's text: the capped, contained read and the UTF-8 check ("not utf-8").
CoreResult<std::string> read_entity_text(const fs::path& root, const fs::path& rel);

// The whole pipeline over a file under the data root, labelled with its file name.
template <typename T>
CoreResult<LoadedEntity<T>> read_entity_file(
    const fs::path& root, const fs::path& rel,
    std::span<const std::string_view> keys = known_keys<T>()) {
  auto text = read_entity_text(root, rel);
  if (!text) return forward_error(std::move(text));
  return parse_entity_text<T>(*text, path_label(rel), keys);
}

}  // namespace kelvo
