// The entity file pipeline's steps: front-matter split, pre-parse caps, parse, depth and
// warnings.
#include "core/entity.h"

#include <algorithm>

#include "core/text.h"
#include "core/yaml_tree.h"

namespace kelvo {

namespace {

// Removes Unicode white space at the end only.
std::string_view trim_end(std::string_view s) {
  std::string_view t = trim_unicode(s);
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

bool is_fence(std::string_view line) { return line.starts_with("---") && trim_end(line) == "---"; }

}  // namespace

CoreResult<FrontMatterSplit> split_front_matter(std::string_view label, std::string_view text) {
  size_t first_lf = text.find('\n');
  size_t rest_at = first_lf == std::string_view::npos ? text.size() : first_lf + 1;
  if (!is_fence(text.substr(0, rest_at))) {
    return core_err(CoreErrorKind::NoFrontmatter, std::string(label));
  }
  std::string_view rest = text.substr(rest_at);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t lf = rest.find('\n', pos);
    size_t next = lf == std::string_view::npos ? rest.size() : lf + 1;
    if (is_fence(rest.substr(pos, next - pos))) {
      return FrontMatterSplit{rest.substr(0, pos), rest.substr(next)};
    }
    pos = next;
  }
  // An indented closing fence is still accepted as the very last line.
  std::string_view lines = rest;
  if (lines.ends_with('\n')) {
    lines.remove_suffix(1);
    if (lines.ends_with('\r')) lines.remove_suffix(1);
  }
  size_t last_lf = lines.rfind('\n');
  std::string_view last = last_lf == std::string_view::npos ? lines : lines.substr(last_lf + 1);
  if (trim_unicode(last) == "---") {
    return FrontMatterSplit{rest.substr(0, rest.rfind("---")), rest.substr(rest.size())};
  }
  return core_err(CoreErrorKind::NoFrontmatter, std::string(label));
}

CoreResult<void> check_indent_depth(std::string_view front_matter, std::string_view label) {
  size_t spaces = 0;
  bool leading = true;
  for (char c : front_matter) {
    if (c == '\n') {
      spaces = 0;
      leading = true;
    } else if (leading) {
      if (c != ' ') {
        leading = false;
      } else if (++spaces > kIndentCap) {
        return core_err(CoreErrorKind::TooDeep, std::string(label));
      }
    }
  }
  return {};
}

CoreResult<void> check_flow_and_alias_caps(std::string_view front_matter, std::string_view label) {
  size_t open = 0, aliases = 0;
  char quote = 0;
  for (char c : front_matter) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '[':
      case '{':
        if (++open > kFlowDepthCap) return core_err(CoreErrorKind::TooDeep, std::string(label));
        break;
      case ']':
      case '}':
        if (open > 0) --open;
        break;
      case '*':
        if (++aliases > kAliasCap) {
          return core_err(CoreErrorKind::TooManyAliases, std::string(label));
        }
        break;
      default:
        break;
    }
  }
  return {};
}

size_t yaml_value_depth(const YamlValue& value) {
  size_t deepest = 0;
  if (value.is_sequence()) {
    for (const YamlValue& v : value.as_sequence()) deepest = std::max(deepest, yaml_value_depth(v));
    return deepest + 1;
  }
  if (value.is_mapping()) {
    for (const YamlEntry& e : value.as_mapping()) {
      deepest = std::max(deepest, yaml_value_depth(e.value));
    }
    return deepest + 1;
  }
  return 0;
}

std::vector<std::string> unknown_field_warnings(const YamlValue& value,
                                                std::span<const std::string_view> known_keys) {
  std::vector<std::string> out;
  if (!value.is_mapping()) return out;
  for (const YamlEntry& e : value.as_mapping()) {
    std::string_view key = e.key.is_string() ? std::string_view(e.key.as_string()) : "?";
    if (std::find(known_keys.begin(), known_keys.end(), key) != known_keys.end()) continue;
    std::string w = "unknown field `";
    w += key;
    w += '`';
    out.push_back(std::move(w));
    if (out.size() == kUnknownWarningCap) break;
  }
  return out;
}

std::optional<std::string> schema_warning(const YamlValue& value, std::string_view label) {
  const YamlValue* schema = value.find("schema");
  if (schema == nullptr || !schema->is_string() || schema->as_string() == "v1") {
    return std::nullopt;
  }
  const std::string& s = schema->as_string();
  std::string shown;
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < kSchemaShownChars) {
    size_t start = i;
    char32_t c = next_codepoint(s, i);
    if (c == '\r' || c == '\n') continue;
    shown.append(s, start, i - start);
    ++chars;
  }
  std::string w(label);
  w += ": older schema `";
  w += shown;
  w += "`, continuing";
  return w;
}

CoreResult<YamlValue> parse_capped_yaml(std::string_view yaml, std::string_view label) {
  auto parsed = parse_yaml_value(yaml);
  if (!parsed) return Err<CoreError>{yaml_error_to_core(label, parsed.error().message)};
  if (yaml_value_depth(*parsed) > kValueDepthCap) {
    return core_err(CoreErrorKind::TooDeep, std::string(label));
  }
  return std::move(parsed).value();
}

CoreResult<FrontMatterValue> parse_front_matter(std::string_view text, std::string_view label,
                                                std::span<const std::string_view> known_keys) {
  if (text.size() > kEntityCap) return core_err(CoreErrorKind::TooLarge, std::string(label));
  auto split = split_front_matter(label, text);
  if (!split) return forward_error(std::move(split));
  if (auto r = check_indent_depth(split->front_matter, label); !r) {
    return forward_error(std::move(r));
  }
  if (auto r = check_flow_and_alias_caps(split->front_matter, label); !r) {
    return forward_error(std::move(r));
  }
  auto value = parse_capped_yaml(split->front_matter, label);
  if (!value) return forward_error(std::move(value));
  FrontMatterValue out;
  out.warnings = unknown_field_warnings(*value, known_keys);
  out.schema_warning = schema_warning(*value, label);
  out.value = std::move(value).value();
  out.body = std::string(split->body);
  return out;
}

CoreResult<std::string> read_entity_text(const fs::path& root, const fs::path& rel) {
  auto bytes = read_entity_bytes(root, rel);
  if (!bytes) return bytes;
  if (!is_utf8(*bytes)) return core_err(CoreErrorKind::Other, path_label(rel), "not utf-8");
  return bytes;
}

}  // namespace kelvo
