// Reading release notes with the entity cap.
#include "workflow/release_notes.h"

#include <fcntl.h>
#include <unistd.h>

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
    read = read_fd_capped(STDIN_FILENO, kEntityCap, text);
    if (!read && read.error().kind != ReadErrorKind::TooLarge) return cli_error("stdin: io error");
  } else {
    // Opened as it is (blocking, any kind): notes may come through a shell's process
    // substitution. A directory opens but fails to read, and counts as not found.
    UniqueFd fd(::open(std::string(source).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return cli_error(name + ": not found");
    read = read_fd_capped(fd.get(), kEntityCap, text);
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
