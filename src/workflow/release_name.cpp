// Release name checks and the display name of a notes file.
#include "workflow/release_name.h"

#include "core/text.h"

namespace kelvo {

Result<std::string, CliError> check_release_name(std::string_view word) {
  std::string name = clip_short_line(word);
  // A name that begins with "-" would reach git, install.sh and the scratch checkout's name
  // as an option.
  if (name.empty() || name == "." || name == ".." || name.front() == '-') {
    return usage_error("kelvo release <create|list|view> [ver]");
  }
  const auto escapes = [&] { return cli_error(name + ": escapes releases"); };
  if (name.find('\\') != std::string::npos) return escapes();
  if (name.front() == '/') return escapes();
  std::string_view rest = name;
  bool first = true;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // A leading "." is a step into the current directory, not a name; later ones vanish.
    if (part == ".." || (first && part == ".")) return escapes();
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return name;
}

std::string display_file_name(std::string_view path) {
  return plain_file_name(path).value_or(clip_short_line(path));
}

}  // namespace kelvo
