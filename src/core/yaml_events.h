// The event log of one YAML document: libyaml's parse events kept compactly, scalars already
// typed, aliases already tied to the node they name and nesting already checked, for the tree
// build (core/yaml_tree.h) to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml_value.h"
#include "sys/result.h"

namespace kelvo {

// Nesting of sequences and mappings allowed while parsing.
inline constexpr size_t kYamlNestingLimit = 128;

enum class YamlEventKind : uint8_t { Scalar, SeqStart, SeqEnd, MapStart, MapEnd, Alias };

// One recorded event. Texts live in the log's arena.
struct YamlEvent {
  YamlEventKind kind;
  YamlValue::Kind scalar_kind = YamlValue::Kind::String;
  bool flag = false;
  uint32_t text_off = 0, text_len = 0;
  uint32_t tag_off = 0, tag_len = 0;  // a kept local tag; none when tag_len is 0
  uint32_t link = 0;  // collection start: number of child nodes; alias: the anchored event
  uint32_t line = 0, column = 0;  // 1-based
  uint64_t u = 0;
  double d = 0;
};

struct YamlEventLog {
  std::vector<YamlEvent> events;
  std::string arena;  // the texts of string scalars and kept tags
};

// " at line L column C", the end of every error that points into the document.
std::string yaml_at_position(size_t line, size_t column);

// The events of a text that must hold exactly one YAML document; a scalar with a core tag
// (!!int, !!float, !!bool, !!null) must read as that type. Errors end in " at line L column C"
// where they have a place.
Result<YamlEventLog, YamlError> record_yaml_events(std::string_view text);

}  // namespace kelvo
