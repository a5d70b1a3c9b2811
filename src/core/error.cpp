// Messages of the store's errors and the conversions from YAML-layer and decoding errors.
#include "core/error.h"

#include "core/text.h"

namespace kelvo {

std::string CoreError::message() const {
  switch (kind) {
    case CoreErrorKind::TooLarge:
      return label + ": file over 256 KiB cap";
    case CoreErrorKind::TooDeep:
      return label + ": nesting over depth cap";
    case CoreErrorKind::TooManyAliases:
      return label + ": alias count over cap";
    case CoreErrorKind::NoFrontmatter:
      return label + ": missing --- frontmatter";
    case CoreErrorKind::MissingField:
      return label + ": missing field `" + detail + "`";
    case CoreErrorKind::BadValue:
      return label + ": bad value in `" + detail + "`";
    case CoreErrorKind::Other:
      return label + ": " + detail;
    case CoreErrorKind::EscapesRoot:
      return label + ": escapes brelt root";
    case CoreErrorKind::NotFound:
      return label + ": not found";
    case CoreErrorKind::Io:
      return label + ": io error";
  }
  return label;
}

std::string path_label(const std::filesystem::path& path) {
  const std::string& s = path.native();
  // The last component: "/" alone, an empty path, "." or ".." are not normal names.
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '/') --end;
  if (end == 0) return "?";
  size_t start = s.rfind('/', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::string_view last(s.data() + start, end - start);
  if (last == ".." || last == ".") return "?";
  return utf8_lossy(last);
}

CoreError bad_value_error(std::string_view label, std::string_view field) {
  return CoreError{CoreErrorKind::BadValue, std::string(label), std::string(field)};
}

std::optional<std::string> missing_field_name(std::string_view text) {
  constexpr std::string_view kMarker = "missing field `";
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + kMarker.size();
  size_t close = text.find('`', from);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, close - from));
}

bool CoreError::out_of_memory() const {
  return kind == CoreErrorKind::Other && detail == "out of memory";
}

CoreError yaml_error_to_core(std::string_view label, std::string_view yaml_error_text) {
  return CoreError{CoreErrorKind::Other, std::string(label), clip_short_line(yaml_error_text)};
}

CoreError deserialize_error_to_core(std::string_view label, std::string_view text) {
  if (auto name = missing_field_name(text)) {
    return CoreError{CoreErrorKind::MissingField, std::string(label), std::move(*name)};
  }
  std::string_view line = text;
  if (text.empty()) {
    line = "parse error";
  } else if (size_t lf = text.find('\n'); lf != std::string_view::npos) {
    line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return CoreError{CoreErrorKind::Other, std::string(label), clip_short_line(line)};
}

}  // namespace kelvo
