// Reading ci.env: the capped read, the same pre-scans and value layer as a front matter, and
// each entry turned into text.
#include "workflow/ci_settings.h"

#include "core/entity.h"
#include "core/store_io.h"
#include "core/text.h"
#include "core/yaml_number.h"

namespace kelvo {

namespace {

constexpr std::string_view kLabel = "ci.env";

Err<CliError> core_failure(CoreError e) { return core_error_to_cli(e); }

}  // namespace

Result<CiSettings, CliError> parse_ci_settings(std::string_view text) {
  if (!is_utf8(text)) {
    return core_failure(CoreError{CoreErrorKind::Other, std::string(kLabel), "not utf-8"});
  }
  if (auto caps = check_flow_and_alias_caps(text, kLabel); !caps) {
    return core_failure(std::move(caps).error());
  }
  auto parsed = parse_capped_yaml(text, kLabel);
  if (!parsed) return core_failure(std::move(parsed).error());
  const YamlValue& doc = *parsed;
  if (!doc.is_mapping()) {
    return core_failure(
        CoreError{CoreErrorKind::Other, std::string(kLabel), "ci.env must be a mapping"});
  }
  CiSettings settings;
  for (const YamlEntry& entry : doc.as_mapping()) {
    if (!entry.key.is_string()) continue;
    const std::string& key = entry.key.as_string();
    const YamlValue& v = entry.value;
    std::string text_value;
    if (v.is_null()) {
      text_value.clear();
    } else if (v.is_bool()) {
      text_value = v.as_bool() ? "true" : "false";
    } else if (v.is_number()) {
      text_value = yaml_number_text(v);
    } else if (v.is_string()) {
      text_value = v.as_string();
    } else {
      return core_failure(bad_value_error(kLabel, key));
    }
    if (key == "runner") {
      settings.runner = std::move(text_value);
    } else {
      settings.variables[key] = std::move(text_value);
    }
  }
  if (settings.runner != "local" && settings.runner != "docker") {
    return core_failure(bad_value_error(kLabel, "runner"));
  }
  return settings;
}

Result<CiSettings, CliError> read_ci_settings(const std::filesystem::path& root) {
  auto bytes = read_entity_bytes(root, "ci/ci.env");
  if (!bytes) {
    if (bytes.error().kind == CoreErrorKind::NotFound) return CiSettings{};
    return core_failure(std::move(bytes).error());
  }
  return parse_ci_settings(*bytes);
}

}  // namespace kelvo
