// How a command's error is shown, the hint a usage error carries, and which exit code it gives.
#include "cli/cli_error.h"

namespace kelvo {

CliError with_try_hint(CliError e, std::string_view what) {
  if (e.kind != CliErrorKind::Usage || e.message.find("(try:") != std::string::npos) return e;
  e.message += " (try: ";
  e.message += what;
  e.message += ')';
  return e;
}

Err<CliError> load_break_error(std::string_view command, LoadBreak why) {
  std::string message(command);
  message += ": ";
  message += load_break_cause(why);
  return cli_error(message);
}

std::string cli_error_display(const CliError& e) {
  return (e.kind == CliErrorKind::Usage ? "usage: " : "error: ") + e.message;
}

int exit_code_of(const CliResult& r) {
  if (r.ok()) return 0;
  return r.error().kind == CliErrorKind::Usage ? 2 : 1;
}

}  // namespace kelvo
