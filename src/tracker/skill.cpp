// `skill`: prints the contract for automated callers, as `kelvo --skill` does.
#include "tracker/skill.h"

#include "cli/embedded.h"
#include "cli/output.h"

namespace kelvo {

CliResult cmd_skill(const std::vector<std::string>& args) {
  if (args.empty()) {
    write_stdout(contract_text());
    return {};
  }
  const std::string& a = args.front();
  if (!a.empty() && a.front() == '-') {
    return usage_error("unknown flag: " + a + " (try: kelvo skill -h)");
  }
  return usage_error("skill takes no args (try: kelvo skill -h)");
}

}  // namespace kelvo
