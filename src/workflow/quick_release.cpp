// The quick front-matter reader of the release list. Anything but the four release keys with
// text values (an unknown key, which warns; schema; null; a number; a list) is left to the full
// parse.
#include "workflow/quick_release.h"

#include "core/quick_yaml.h"
#include "core/yaml_plain.h"

namespace kelvo {

std::optional<ReleaseRec> quick_read_release(std::string_view fm, std::string_view label) {
  ReleaseRec rec;
  bool have_version = false, have_created = false;
  // A plain scalar is text only when the YAML layer would not read it as null, a boolean or a
  // number; a sha or a time stamp can look like one at a glance, so ask the YAML layer itself.
  const auto take = [](std::string_view value, auto& field) {
    auto sc = quick_scalar(value);
    if (!sc) return false;
    if (sc->plain && resolve_plain_scalar(sc->text).kind() != YamlValue::Kind::String) return false;
    field = std::move(sc->text);
    return true;
  };
  // The walk refuses a repeated key, an error of the full parse, and every list item.
  const bool read = quick_walk(fm, [&](std::string_view key, std::string_view value,
                                       QuickBlockList&) {
    if (key == "version") return have_version = take(value, rec.version);
    if (key == "title") return take(value, rec.title);
    if (key == "created") return have_created = take(value, rec.created);
    if (key == "sha") return take(value, rec.sha);
    return false;
  });
  if (!read || !have_version || !have_created) return std::nullopt;
  if (!validate_release(rec, label).ok()) return std::nullopt;
  return rec;
}

}  // namespace kelvo
