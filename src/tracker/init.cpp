// `init [dir]`: lays out an empty data directory, its registries and the format document,
// and makes sure `.gitignore` keeps the run and release outputs out of git. Idempotent.
#include "tracker/init.h"

#include <optional>
#include <string>
#include <system_error>

#include "cli/embedded.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_lock.h"
#include "sys/fd_read.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"
#include "sys/replace_file.h"

namespace kelvo {

namespace {

constexpr std::string_view kDirs[] = {
    "issues",           "prs",      "tasks",          "wiki/docs", "wiki/research",
    "wiki/experiments", "ci/steps", "releases/build", "merges",
};

// Made on first use rather than before main, where a failure to allocate could not be told.
// The last line keeps out the temporary files that writes killed before their rename leave
// beside their targets ("issue.tmp.<pid>-<n>"), below the data root only.
const std::vector<std::string_view>& ignore_lines() {
  static const std::vector<std::string_view> lines = {".brelt/ci/runs/", ".brelt/releases/out/",
                                                      "*.tmp", ".brelt/**/*.tmp.[0-9]*-[0-9]*"};
  return lines;
}

// The directory and the missing ones above it; a failure says what the system said.
CliResult make_dirs_or_say(const fs::path& dir) {
  auto made = make_dirs(dir);
  if (!made) return cli_io_error(std::generic_category().message(made.error().error_number));
  return {};
}

// The whole file, or nothing when it does not exist. Only a regular file within the cap is
// read: a device or a named pipe in its place (directly or through a link) would feed the
// command without end or stall it.
enum class OptionalRead { Done, Unreadable, TooLarge };

OptionalRead read_optional_file(const fs::path& p, std::optional<std::string>& out) {
  out.reset();
  auto data = read_file_capped(p, kEntityCap);
  if (data) {
    out = std::move(data).value();
    return OptionalRead::Done;
  }
  switch (data.error().kind) {
    case ReadErrorKind::NotFound:
      return OptionalRead::Done;
    case ReadErrorKind::TooLarge:
      return OptionalRead::TooLarge;
    case ReadErrorKind::NotRegular:
    case ReadErrorKind::Io:
      break;
  }
  return OptionalRead::Unreadable;
}

// A .gitignore that cannot be read, or is not UTF-8 text, is never rewritten: its lines could
// not be kept intact, so the command fails and the file stays as it was.
CliResult update_gitignore(const fs::path& dir) {
  const fs::path path = dir / ".gitignore";
  std::optional<std::string> old;
  switch (read_optional_file(path, old)) {
    case OptionalRead::Done:
      break;
    case OptionalRead::Unreadable:
      return cli_io_error(".gitignore");
    case OptionalRead::TooLarge:
      return cli_io_error(".gitignore: file over 256 KiB cap");
  }
  std::string text = old.value_or(std::string());
  if (!is_utf8(text)) return cli_io_error(".gitignore: not utf-8");
  const auto missing = first_missing_line(ignore_lines(), text);
  if (missing.empty()) return {};
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (std::string_view line : missing) {
    text += line;
    text += '\n';
  }
  // Until it holds "*.tmp", .gitignore keeps no temporary name out of git: its own among them.
  if (!replace_unnamed_until_whole(path, dir / ".gitignore.tmp", text)) {
    return cli_io_error(".gitignore");
  }
  return {};
}

}  // namespace

CliResult create_file_if_absent(const fs::path& path, std::string_view content) {
  if (exists_following_links(path)) return {};
  const std::string name = path.filename().string();
  const fs::path tmp = path.parent_path() / replace_extension_name(name, "tmp");
  // Written before .gitignore holds the line that keeps temporary names out of git: the file
  // never has a name but its own, so a killed init leaves git nothing of it to stage.
  switch (
      replace_file(path, tmp, content,
                   {.reclaim_temp = true, .keep_existing = true, .unnamed_until_whole = true})) {
    case ReplaceOutcome::Replaced:
    case ReplaceOutcome::TargetExists:
      return {};
    case ReplaceOutcome::TempTaken:
    case ReplaceOutcome::Failed:
      break;
  }
  return cli_io_error(name);
}

std::vector<std::string_view> first_missing_line(const std::vector<std::string_view>& wanted,
                                                 std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(trim_unicode(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::vector<std::string_view> missing;
  for (std::string_view w : wanted) {
    bool found = false;
    for (std::string_view l : lines) {
      if (l == w) {
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(w);
  }
  return missing;
}

CliResult cmd_init(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (!a.empty() && a.front() == '-') return usage_error("unknown flag: " + a);
    words.push_back(a);
  }
  if (words.size() > 1) return usage_error("init [dir]");
  fs::path dir;
  if (!words.empty()) {
    dir = words.front();
  } else {
    std::error_code ec;
    dir = fs::current_path(ec);
    if (ec) return cli_io_error("cwd: io error");
  }
  const fs::path data = dir / ".brelt";
  for (std::string_view d : kDirs) {
    if (auto r = make_dirs_or_say(data / d); !r.ok()) return r;
  }
  // Held from here to the end (the directories above are there now): the temporary names are fixed,
  // so one init at a time may use them; the .gitignore update reads and rewrites; and the registry
  // commands take the same lock, so a label created meanwhile is not written over by the empty
  // registry.
  auto lock = lock_project_dir(data);
  if (!lock) return cli_io_error(lock.error().message());
  const std::pair<const char*, std::string_view> files[] = {
      {"labels.md", "[]\n"},
      {"milestones.md", "[]\n"},
      {"ci/ci.env", "runner: local\n"},
  };
  for (const auto& [rel, content] : files) {
    if (auto r = create_file_if_absent(data / rel, content); !r.ok()) return r;
  }
  if (auto r = make_dirs_or_say(dir / "spec"); !r.ok()) return r;
  if (auto r = create_file_if_absent(dir / "spec" / "schema.md", schema_text()); !r.ok()) {
    return r;
  }
  return update_gitignore(dir);
}

}  // namespace kelvo
