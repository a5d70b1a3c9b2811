// Reading release notes with the entity cap.
#include "workflow/release_notes.h"

#include "core/store_io.h"
#include "core/text.h"
#include "sys/fd.h"
#include "sys/fd_read.h"
#include "workflow/release_name.h"

namespace kelvo {

Result<std::string, CliError> read_release_notes(std::string_view source) {
  const std::string name = display_file_name(source);
  std::string text;
  Result<void, ReadError> read;
  if (source == "-") {
    read = read_fd_capped(kStdinFd, kEntityCap, text);
    if (!read && read.error().kind != ReadErrorKind::TooLarge) return cli_error("stdin: io error");
  } else {
    // Opened as it is (blocking, any kind): notes may come through a shell's process
    // substitution. A path that does not open, or a directory, which opens but fails to read,
    // counts as not found.
    read = read_stream_capped(std::string(source).c_str(), kEntityCap, text);
    if (!read && read.error().kind != ReadErrorKind::TooLarge) {
      return cli_error(name + ": not found");
    }
  }
  if (!read) return cli_error(name + ": file over 256 KiB cap");
  if (!is_utf8(text)) return cli_error(name + ": not utf-8");
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace kelvo
