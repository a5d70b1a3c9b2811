// Program entry logic: global options before the command word, fixed answers, exit codes.
#include "cli/frame.h"

#include <exception>
#include <filesystem>
#include <new>

#include "cli/args.h"
#include "cli/embedded.h"
#include "cli/help.h"
#include "cli/output.h"
#include "core/text.h"
#include "sys/exit_now.h"
#include "sys/std_streams.h"

namespace kelvo {

namespace {

// What the last resort prints: the cause when it is known, and it is never more than one line.
constexpr std::string_view kOutOfMemoryLine = "error: out of memory\n";
constexpr std::string_view kInternalErrorLine = "error: internal error\n";

// Whether a little memory can still be had. The runtime ends the process with no exception
// when it cannot make the one it was to throw: memory ran out before even that.
bool memory_left() noexcept {
  // Volatile, so that the pair is not optimised away as unused.
  void* volatile probe = ::operator new(64 * 1024, std::nothrow);
  if (probe == nullptr) return false;
  ::operator delete(probe);
  return true;
}

// The line for the exception being handled, if any. It is thrown again as it is, which takes
// no memory, where handing on a copy would.
std::string_view escaped_exception_line() noexcept {
  if (!std::current_exception()) return memory_left() ? kInternalErrorLine : kOutOfMemoryLine;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kOutOfMemoryLine;
  } catch (...) {
    return kInternalErrorLine;
  }
}

// How the runtime ends the process for an exception that nothing catches, or one it has no
// memory left to make: still one error line and a failure's exit code, not an abort.
[[noreturn]] void end_on_terminate() noexcept {
  write_stderr(escaped_exception_line());
  exit_now(1);
}

}  // namespace

int report_escaped_exception() noexcept {
  write_stderr(escaped_exception_line());
  return 1;
}

void prepare_process() {
  open_closed_standard_streams();
  ignore_broken_pipe_signal();
  std::set_terminate(end_on_terminate);
}

namespace {

bool command_word_ok(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

CliResult run(const std::vector<std::string>& argv, CommandRunner run_command) {
  // Arguments are words; bytes that are not UTF-8 cannot be matched or echoed safely.
  for (const auto& a : argv) {
    if (!is_utf8(a)) return usage_error("argument is not valid utf-8");
  }
  bool want_version = false, want_contract = false;
  const std::string* command = nullptr;
  size_t rest = argv.size();
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      if (i + 1 < argv.size()) {
        command = &argv[i + 1];
        rest = i + 2;
      }
      break;
    }
    if (is_help_word(a) || a == "--json") continue;
    if (a == "-V" || a == "--version") {
      want_version = true;
      continue;
    }
    if (a == "--skill") {
      want_contract = true;
      continue;
    }
    if (a == "--jq") {
      if (i + 1 >= argv.size()) return usage_error("--jq: needs value");
      ++i;
      continue;
    }
    if (a.rfind("--jq=", 0) == 0) {
      if (a.size() == 5) return usage_error("--jq: needs value");
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      std::string_view name(a);
      while (!name.empty() && name.front() == '-') name.remove_prefix(1);
      size_t slash = name.rfind('/');
      if (slash != std::string_view::npos) name = name.substr(slash + 1);
      return usage_error("unknown flag: --" + std::string(name));
    }
    if (a.size() >= 2 && a[0] == '-') return usage_error("unknown flag: " + a);
    command = &a;
    rest = i + 1;
    break;
  }
  if (command != nullptr && !command_word_ok(*command)) {
    return usage_error("unknown command: " + *command);
  }
  if (want_version) {
    write_stdout(kVersionLine);
    return {};
  }
  if (want_contract) {
    write_stdout(contract_text());
    return {};
  }
  if (command == nullptr) {
    write_stdout(kUsageText);
    return {};
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return cli_io_error("cwd: io error");
  std::vector<std::string> cmd_args(argv.begin() + static_cast<long>(rest), argv.end());
  return run_command(*command, cmd_args, cwd / ".brelt");
}

}  // namespace

int run_cli(const std::vector<std::string>& argv, CommandRunner run_command) {
  CliResult r = run(argv, run_command);
  // The command has done its work; output it could not deliver still makes it a failure, so
  // that a script does not take lost data for a result.
  if (r.ok() && stdout_lost()) r = cli_io_error(kStdoutIoError);
  if (!r.ok()) write_stderr(cli_error_display(r.error()) + "\n");
  return exit_code_of(r);
}

}  // namespace kelvo
