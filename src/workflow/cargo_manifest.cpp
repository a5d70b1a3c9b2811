// Reading the installed program's name out of Cargo.toml without a TOML parser: only the
// plain `name = "..."` lines of [package] and [[bin]] count.
#include "workflow/cargo_manifest.h"

#include <optional>

#include "core/text.h"
#include "sys/env.h"
#include "sys/fd_read.h"

namespace kelvo {

namespace {

constexpr std::string_view kDefaultName = "kelvo";

bool is_program_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string checked(std::string_view name) {
  return std::string(is_program_name(name) ? name : kDefaultName);
}

// A set, UTF-8, non-empty environment value.
std::optional<std::string> usable_env(const char* name) {
  std::optional<std::string> v = env_value(name);
  if (!v || v->empty() || !is_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string cargo_bin_name_of(std::string_view manifest) {
  std::string_view section;
  std::optional<std::string_view> package_name;
  std::string_view rest = manifest;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = line;
      continue;
    }
    const bool is_bin = section == "[[bin]]";
    if (!is_bin && section != "[package]") continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_unicode(line.substr(0, eq)) != "name") continue;
    const std::string_view value = trim_unicode(line.substr(eq + 1));
    if (value.empty() || value.front() != '"') continue;
    const size_t close = value.find('"', 1);
    if (close == std::string_view::npos) return std::string(kDefaultName);
    const std::string_view name = value.substr(1, close - 1);
    if (is_bin) return checked(name);
    if (!package_name) package_name = name;
  }
  return checked(package_name.value_or(std::string_view()));
}

std::string cargo_bin_name(const std::filesystem::path& dir) {
  auto text = read_file_capped(dir / "Cargo.toml", kCargoManifestCap);
  if (!text.ok() || !is_utf8(*text)) return std::string(kDefaultName);
  return cargo_bin_name_of(*text);
}

Result<std::filesystem::path, CliError> cargo_bin_dir(std::string_view name) {
  if (auto cargo_home = usable_env("CARGO_HOME")) {
    return std::filesystem::path(*cargo_home) / "bin" / std::string(name);
  }
  if (auto home = usable_env("HOME")) {
    return std::filesystem::path(*home) / ".cargo" / "bin" / std::string(name);
  }
  return cli_error("no home");
}

}  // namespace kelvo
