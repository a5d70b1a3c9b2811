// `spec`: prints the embedded format document, or with `--write` puts it at spec/schema.md
// in the working directory, replacing what is there.
#include "tracker/spec.h"

#include <filesystem>

#include "cli/embedded.h"
#include "cli/output.h"
#include "core/error.h"
#include "sys/dir_lock.h"
#include "sys/replace_file.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_spec(const std::vector<std::string>& args) {
  if (args.empty()) {
    write_stdout(schema_text());
    return {};
  }
  for (const auto& a : args) {
    if (a == "--write") continue;
    if (!a.empty() && a.front() == '-') return usage_error("unknown flag: " + a);
    return usage_error("spec [--write]");
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return cli_io_error("cwd: io error");
  const fs::path dir = cwd / "spec";
  fs::create_directories(dir, ec);
  if (ec) return cli_io_error(ec.message());
  // The temporary name is fixed: one writer at a time, under the lock init takes as well.
  auto lock = DirLock::take(cwd);
  if (!lock) return cli_io_error(path_label(cwd) + ": io error");
  // Written where no .gitignore line may keep a temporary name out of git yet.
  if (!replace_unnamed_until_whole(dir / "schema.md", dir / "schema.tmp", schema_text())) {
    return cli_io_error("schema.md");
  }
  return {};
}

}  // namespace kelvo
