// The program's spine: global options, the fixed answers, the data root and the one place
// where a failed command is reported.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

// What the frame hands a command over to: the command word, the words after it and the data
// root. The frame names no command itself; the program's routing table is passed in.
using CommandRunner = CliResult (*)(const std::string& command,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& root);

// Runs the command line (without the program name) and returns the exit code.
int run_cli(const std::vector<std::string>& argv, CommandRunner run_command);

// Opens closed standard descriptors on the null device, ignores SIGPIPE, and has the runtime's
// end for an exception nothing can catch print one error line and exit 1 instead of aborting.
void prepare_process();

// The last resort for an exception that reached the process entry (no memory left, say): one
// error line on standard error, written without allocating, and the exit code of a failed
// command. Only inside a catch block.
int report_escaped_exception() noexcept;

}  // namespace kelvo
