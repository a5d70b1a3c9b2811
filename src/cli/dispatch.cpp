// Command routing.
#include "cli/dispatch.h"

namespace kelvo {

CliResult dispatch_command(const std::string& command, const std::vector<std::string>&,
                           const std::filesystem::path&) {
  return usage_error("unknown command: " + command);
}

}  // namespace kelvo
