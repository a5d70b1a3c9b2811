// The standard streams as a command finds them at its start: each one open, and a closed
// output pipe a write error rather than the end of the process.
#pragma once

namespace kelvo {

// Opens each closed standard descriptor on the null device, so that no file the command opens
// later takes its number and receives what is meant for that stream.
void open_closed_standard_streams();

// Ignores SIGPIPE: a write to a pipe whose reader is gone then fails with EPIPE, which the
// writer can tell from other failures, instead of ending the process.
void ignore_broken_pipe_signal();

// Whether standard output, or standard error, is a terminal, asked of the kernel at each call.
bool stdout_is_terminal();
bool stderr_is_terminal();

}  // namespace kelvo
