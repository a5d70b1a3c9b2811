// The error every command handler returns; the frame prints it once and picks the exit code.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "cli/output.h"
#include "core/error.h"
#include "sys/load_break.h"
#include "sys/result.h"

namespace kelvo {

enum class CliErrorKind { Usage, Error, Io };

// The cause every error of a command that ran out of memory ends with.
inline constexpr std::string_view kOutOfMemory = "out of memory";
// What a command whose answer could not be written to standard output fails with.
inline constexpr std::string_view kStdoutIoError = "stdout: io error";

struct CliError {
  CliErrorKind kind = CliErrorKind::Error;
  std::string message;
};

// A step of a command that yields a value, or the command's error.
template <typename T>
using CliValue = Result<T, CliError>;
// What every command handler returns.
using CliResult = CliValue<void>;

inline Err<CliError> usage_error(std::string_view text) {
  return Err<CliError>{CliError{CliErrorKind::Usage, std::string(text)}};
}
inline Err<CliError> cli_error(std::string_view text) {
  return Err<CliError>{CliError{CliErrorKind::Error, std::string(text)}};
}
inline Err<CliError> cli_io_error(std::string_view text) {
  return Err<CliError>{CliError{CliErrorKind::Io, std::string(text)}};
}

inline Err<CliError> core_error_to_cli(const CoreError& e) {
  return Err<CliError>{CliError{CliErrorKind::Error, e.message()}};
}

// The error of a command whose loading threw on some thread: "<command>: out of memory", or
// "<command>: worker error" for anything else.
Err<CliError> load_break_error(std::string_view command, LoadBreak why);

// Runs `step`, what a command does after its write landed, so that any failure of it (a
// broken record elsewhere, running out of memory) also says what landed ("issues: out of
// memory; issue <id> was created"): a failure that kept quiet about it would have the user
// make the record again.
template <typename Step>
CliResult after_write(std::string_view landed, Step&& step) {
  CliResult r;
  try {
    r = step();
  } catch (const std::bad_alloc&) {
    r = cli_error(kOutOfMemory);
  }
  // An answer that never reached its reader (a full disk under a redirection) is a failure the
  // frame would tell only after this, without what landed.
  if (r && stdout_lost()) r = cli_io_error(kStdoutIoError);
  if (!r) {
    r.error().message += "; ";
    r.error().message += landed;
  }
  return r;
}

// A usage error with " (try: <what>)" added, unless it holds "(try:" already; other kinds pass
// unchanged.
CliError with_try_hint(CliError e, std::string_view what);

std::string cli_error_display(const CliError& e);
int exit_code_of(const CliResult& r);

}  // namespace kelvo
