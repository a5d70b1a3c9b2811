// How a command's error is shown and which exit code it gives.
#include "cli/cli_error.h"

namespace kelvo {

std::string cli_error_display(const CliError& e) {
  return (e.kind == CliErrorKind::Usage ? "usage: " : "error: ") + e.message;
}

int exit_code_of(const CliResult& r) {
  if (r.ok()) return 0;
  return r.error().kind == CliErrorKind::Usage ? 2 : 1;
}

}  // namespace kelvo
