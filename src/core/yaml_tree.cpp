// The value tree of one YAML document built from its event log, an alias being expanded by
// rebuilding its anchored node from the log, within a node budget so that nested aliases cannot
// blow up.
#include "core/yaml_tree.h"

#include <optional>
#include <unordered_map>

#include "core/yaml_describe.h"
#include "core/yaml_events.h"

namespace kelvo {

namespace {

constexpr size_t kAliasNodeFloor = 10000;
constexpr size_t kAliasNodeFactor = 4;

// Builds values from the recorded events.
class TreeBuilder {
 public:
  TreeBuilder(const std::vector<YamlEvent>& events, const std::string& arena)
      : ev_(events), arena_(arena), budget_(kAliasNodeFloor + kAliasNodeFactor * events.size()) {}

  YamlValue node(size_t& i, size_t depth);
  std::optional<YamlError> error;

 private:
  // Inside an expansion the error points at the alias that the document holds.
  YamlValue fail(std::string message, const YamlEvent& at) {
    const YamlEvent& shown = expanding_alias_ != nullptr ? *expanding_alias_ : at;
    if (!error) error = YamlError{message + yaml_at_position(shown.line, shown.column)};
    return YamlValue();
  }
  YamlValue with_tag(const YamlEvent& e, YamlValue v) {
    if (e.tag_len == 0) return v;
    return YamlValue::tagged(arena_.substr(e.tag_off, e.tag_len), std::move(v));
  }
  YamlValue mapping(size_t& i, size_t depth, const YamlEvent& start);

  const std::vector<YamlEvent>& ev_;
  const std::string& arena_;
  size_t budget_;
  size_t expanded_ = 0;
  int expanding_ = 0;
  const YamlEvent* expanding_alias_ = nullptr;
};

YamlValue TreeBuilder::node(size_t& i, size_t depth) {
  const YamlEvent& e = ev_[i++];
  if (expanding_ > 0 && ++expanded_ > budget_) {
    return fail("aliases expand to too many nodes", e);
  }
  switch (e.kind) {
    case YamlEventKind::Scalar:
      switch (e.scalar_kind) {
        case YamlValue::Kind::Null:
          return with_tag(e, YamlValue());
        case YamlValue::Kind::Bool:
          return with_tag(e, YamlValue::boolean(e.flag));
        case YamlValue::Kind::Int:
          return with_tag(e, YamlValue::integer(YamlInt{e.flag, e.u}));
        case YamlValue::Kind::Float:
          return with_tag(e, YamlValue::floating(e.d));
        default:
          return with_tag(e, YamlValue::string(arena_.substr(e.text_off, e.text_len)));
      }
    case YamlEventKind::SeqStart: {
      if (depth >= kYamlNestingLimit) return fail("recursion limit exceeded", e);
      YamlSequence items;
      items.reserve(e.link);
      while (ev_[i].kind != YamlEventKind::SeqEnd) {
        items.push_back(node(i, depth + 1));
        if (error) return YamlValue();
      }
      ++i;
      return with_tag(e, YamlValue::sequence(std::move(items)));
    }
    case YamlEventKind::MapStart:
      if (depth >= kYamlNestingLimit) return fail("recursion limit exceeded", e);
      return mapping(i, depth, e);
    case YamlEventKind::Alias: {
      const YamlEvent* outer = expanding_alias_;
      if (expanding_ == 0) expanding_alias_ = &e;
      ++expanding_;
      size_t j = e.link;
      YamlValue v = node(j, depth);
      --expanding_;
      if (expanding_ == 0) expanding_alias_ = outer;
      return v;
    }
    default:
      return fail("unexpected end of collection", e);
  }
}

YamlValue TreeBuilder::mapping(size_t& i, size_t depth, const YamlEvent& start) {
  // Small mappings are checked for repeated keys by comparison, larger ones through a hash index.
  constexpr size_t kLinearKeys = 16;
  YamlMapping entries;
  entries.reserve(start.link / 2);
  std::unordered_multimap<size_t, size_t> index;
  while (ev_[i].kind != YamlEventKind::MapEnd) {
    const YamlEvent& key_event = ev_[i];
    YamlValue key = node(i, depth + 1);
    if (error) return YamlValue();
    bool duplicate = false;
    if (entries.size() < kLinearKeys) {
      for (const YamlEntry& x : entries) {
        if (x.key == key) {
          duplicate = true;
          break;
        }
      }
    } else {
      if (index.empty()) {
        for (size_t k = 0; k < entries.size(); ++k)
          index.emplace(yaml_value_hash(entries[k].key), k);
      }
      size_t h = yaml_value_hash(key);
      auto [lo, hi] = index.equal_range(h);
      for (auto it = lo; it != hi && !duplicate; ++it) duplicate = entries[it->second].key == key;
      if (!duplicate) index.emplace(h, entries.size());
    }
    if (duplicate) return fail(yaml_duplicate_key_text(key), key_event);
    YamlValue value = node(i, depth + 1);
    if (error) return YamlValue();
    entries.push_back(YamlEntry{std::move(key), std::move(value)});
  }
  ++i;
  return with_tag(start, YamlValue::mapping(std::move(entries)));
}

}  // namespace

Result<YamlValue, YamlError> parse_yaml_value(std::string_view text) {
  auto log = record_yaml_events(text);
  if (!log) return forward_error(std::move(log));
  if (log->events.empty()) return YamlValue();
  TreeBuilder builder(log->events, log->arena);
  size_t i = 0;
  YamlValue v = builder.node(i, 0);
  if (builder.error) return Err<YamlError>{std::move(*builder.error)};
  return v;
}

}  // namespace kelvo
