// How the YAML value layer shows a value in its error texts, in the words and forms of the
// messages that records have always given for a wrong type or value.
#include "core/yaml_describe.h"

#include <charconv>
#include <cmath>

#include "core/text.h"
#include "core/yaml_number.h"

namespace kelvo {

namespace {

bool rust_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return false;
  }
  return true;
}

// A string shown in double quotes with its special characters escaped.
std::string quoted_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = next_codepoint(s, i);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (rust_printable(c)) {
          out.append(s.substr(start, i - start));
        } else {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        }
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip decimal without exponent, always with a decimal point.
std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string yaml_unexpected(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return "unit value";
    case YamlValue::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case YamlValue::Kind::Int:
      return "integer `" + yaml_number_text(value) + "`";
    case YamlValue::Kind::Float:
      return "floating point `" + float_display(value.as_float()) + "`";
    case YamlValue::Kind::String:
      return "string " + quoted_debug(value.as_string());
    case YamlValue::Kind::Sequence:
      return "sequence";
    case YamlValue::Kind::Mapping:
      return "map";
    case YamlValue::Kind::Tagged:
      return "enum";
  }
  return "value";
}

YamlError yaml_invalid_type(const YamlValue& value, std::string_view expected) {
  std::string m = "invalid type: " + yaml_unexpected(value) + ", expected ";
  m += expected;
  return YamlError{std::move(m)};
}

YamlError yaml_invalid_value(const YamlValue& value, std::string_view expected) {
  std::string m = "invalid value: " + yaml_unexpected(value) + ", expected ";
  m += expected;
  return YamlError{std::move(m)};
}

// The key of a duplicate entry as the error shows it.
std::string yaml_duplicate_key_text(const YamlValue& key) {
  switch (key.kind()) {
    case YamlValue::Kind::Null:
      return "duplicate entry with null key";
    case YamlValue::Kind::Bool:
      return key.as_bool() ? "duplicate entry with key `true`" : "duplicate entry with key `false`";
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
      return "duplicate entry with key " + yaml_number_text(key);
    case YamlValue::Kind::String:
      return "duplicate entry with key " + quoted_debug(key.as_string());
    default:
      return "duplicate entry in YAML map";
  }
}

}  // namespace kelvo
