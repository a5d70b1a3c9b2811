// Commands whose handlers are not built yet: each fails with one plain line. An entry leaves
// this file when its family's source file defines it.
#include "cli/cmd/pending.h"

namespace kelvo {

namespace {
CliResult not_built(std::string_view what) {
  return cli_error(std::string(what) + ": not available in this build");
}
}  // namespace

CliResult cmd_merge(const std::vector<std::string>&, const std::filesystem::path&) {
  return not_built("merge");
}

}  // namespace kelvo
