// Commands whose handlers are not built yet: each fails with one plain line. An entry leaves
// this file when its family's source file defines it.
#include "cli/cmd/commands.h"

namespace kelvo {

namespace {
CliResult not_built(std::string_view what) {
  return cli_error(std::string(what) + ": not available in this build");
}
}  // namespace

CliResult cmd_ci_run(const Args&, const fs::path&, const std::optional<std::string>&) {
  return not_built("ci run");
}
CliResult cmd_ci_list(const Args&, const fs::path&) { return not_built("ci list"); }
CliResult cmd_ci_view(const Args&, const fs::path&, const std::string&) {
  return not_built("ci view");
}
CliResult cmd_ci_log(const Args&, const fs::path&, const std::vector<std::string>&) {
  return not_built("ci log");
}
CliResult cmd_ci_rerun(const Args&, const fs::path&) { return not_built("ci rerun"); }
CliResult cmd_ci_cancel(const Args&, const fs::path&) { return not_built("ci cancel"); }
std::optional<std::string_view> ci_verb_help(std::string_view) { return std::nullopt; }

CliResult cmd_merge(const std::vector<std::string>&, const fs::path&) { return not_built("merge"); }

}  // namespace kelvo
