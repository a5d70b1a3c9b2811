// The quick front-matter reader of the release list. Anything but the four release keys with
// text values (an unknown key, which warns; schema; null; a number; a list) is left to the full
// parse.
#include "workflow/quick_release.h"

#include "core/quick_yaml.h"
#include "core/yaml_value.h"

namespace kelvo {

std::optional<ReleaseRec> quick_read_release(std::string_view fm, std::string_view label) {
  ReleaseRec rec;
  bool have_version = false, have_title = false, have_created = false, have_sha = false;
  size_t pos = 0;
  while (pos < fm.size()) {
    const size_t nl = fm.find('\n', pos);
    std::string_view line =
        fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? fm.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line_is_plain_text(line)) return std::nullopt;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, colon);
    if (colon + 1 < line.size() && line[colon + 1] != ' ') return std::nullopt;
    bool* seen = nullptr;
    if (key == "version") {
      seen = &have_version;
    } else if (key == "title") {
      seen = &have_title;
    } else if (key == "created") {
      seen = &have_created;
    } else if (key == "sha") {
      seen = &have_sha;
    } else {
      return std::nullopt;
    }
    // A repeated key is an error of the full parse.
    if (*seen) return std::nullopt;
    *seen = true;
    auto scalar = quick_scalar(line.substr(colon + 1));
    if (!scalar) return std::nullopt;
    // A plain scalar is text only when the YAML layer would not read it as null, a boolean
    // or a number.
    if (scalar->plain && resolve_plain_scalar(scalar->text).kind() != YamlValue::Kind::String) {
      return std::nullopt;
    }
    if (key == "version") {
      rec.version = std::move(scalar->text);
    } else if (key == "title") {
      rec.title = std::move(scalar->text);
    } else if (key == "created") {
      rec.created = std::move(scalar->text);
    } else {
      rec.sha = std::move(scalar->text);
    }
  }
  if (!have_version || !have_created) return std::nullopt;
  if (!validate_release(rec, label).ok()) return std::nullopt;
  return rec;
}

}  // namespace kelvo
