// Checksums of release artifacts.
#include "workflow/release_checksums.h"

#include <algorithm>

#include "cli/output.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd.h"
#include "sys/file_type.h"
#include "sys/process.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

fs::path out_rel(std::string_view version) {
  return fs::path("releases") / "out" / std::string(version);
}

// What the outputs directory of releases is called in an error: its name, as the store labels
// a directory.
constexpr std::string_view kOutLabel = "out";

Err<CliError> out_io_error() {
  return core_error_to_cli(CoreError{CoreErrorKind::Io, std::string(kOutLabel), {}});
}

// The version's output directory as a reader opens it: none when there is none, or when a link
// leads it out of the data root (then it is not this release's output, and nothing in it is
// hashed or counted); "out: io error" when it is there but cannot be opened.
CliValue<std::optional<DirReader>> open_out_dir(const fs::path& root, std::string_view version) {
  if (!dir_contained(root, out_rel(version))) return std::optional<DirReader>();
  auto reader = DirReader::open(root / out_rel(version));
  if (!reader) {
    if (list_error_to_core(reader.error(), "").kind == CoreErrorKind::NotFound) {
      return std::optional<DirReader>();
    }
    return out_io_error();
  }
  return std::optional<DirReader>(std::move(*reader));
}

bool needs_escape(std::string_view name) {
  return name.find_first_of("\\\n\r") != std::string_view::npos;
}

std::string escaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace {

// Hashes run a few at a time: each sha256sum is a process of its own, and a build of many
// small artifacts would otherwise spend its time starting them one after the other.
constexpr size_t kParallelHashes = 8;

RunSpec sha256sum_spec(const fs::path& path) {
  RunSpec spec;
  // A path that begins with "-" (a relative CARGO_HOME, say) is a file name, not an option.
  spec.argv = {"sha256sum", "--", path.string()};
  return spec;
}

std::optional<std::string> hash_from(const Result<RunOutput, SpawnError>& run) {
  if (!run.ok() || !run->status.success() || !is_utf8(run->out)) return std::nullopt;
  std::string_view text = run->out;
  const size_t start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  std::string_view token = text.substr(0, text.find_first_of(" \t\n\r\f\v"));
  // sha256sum marks a line whose file name it had to escape with a leading backslash; the
  // marker is not part of the hash.
  if (token.size() > 1 && token.front() == '\\') token.remove_prefix(1);
  return std::string(token);
}

}  // namespace

std::optional<std::string> sha256_of_file(const fs::path& path) {
  return hash_from(run_process(sha256sum_spec(path)));
}

Result<std::vector<std::optional<std::string>>, CliError> sha256_of_files(
    const std::vector<fs::path>& paths) {
  std::vector<std::optional<std::string>> hashes(paths.size());
  for (size_t begin = 0; begin < paths.size(); begin += kParallelHashes) {
    const size_t end = std::min(paths.size(), begin + kParallelHashes);
    // Each child prints one short line, far less than a pipe holds, so none of them blocks
    // while an earlier one is being waited for.
    std::vector<Process> running(end - begin);
    std::vector<bool> started(end - begin, false);
    std::string_view not_started;
    for (size_t i = begin; i < end; ++i) {
      auto start = running[i - begin].start(sha256sum_spec(paths[i]));
      started[i - begin] = start.ok();
      if (!start && !start.error().missing()) not_started = start.error().cause();
    }
    for (size_t i = begin; i < end; ++i) {
      if (started[i - begin]) hashes[i] = hash_from(running[i - begin].wait());
    }
    // Those started are waited for first, whatever became of the others.
    if (!not_started.empty()) return cli_error("sha256sum: " + std::string(not_started));
  }
  return hashes;
}

std::string checksum_section(std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string out = "\n## sha256\n";
  for (const auto& [name, hash] : pairs) {
    if (needs_escape(name)) {
      out += "\\" + hash + "  " + escaped(name) + "\n";
    } else {
      out += hash + "  " + name + "\n";
    }
  }
  return out;
}

CliResult append_release_checksums(const fs::path& root, std::string_view version,
                                   const fs::path& dir) {
  auto reader = DirReader::open_at(kWorkingDirFd, dir.c_str(), {.no_follow = true});
  if (!reader) {
    // Gone, or a link put in its place: nothing of this build's to hash, and it is not
    // published. There but not opened: its artifacts would go unhashed.
    if (list_error_to_core(reader.error(), "").kind == CoreErrorKind::NotFound) return {};
    return out_io_error();
  }
  std::vector<std::string> names;
  std::vector<fs::path> paths;
  DirEntry entry;
  while (true) {
    auto more = reader->next(entry);
    // A section of the artifacts read so far would pass for the whole one.
    if (!more.ok()) return out_io_error();
    if (!*more) break;
    if (entry.type != EntryType::File) continue;
    names.push_back(utf8_lossy(entry.name));
    paths.push_back(dir / entry.name);
  }
  auto hashes = sha256_of_files(paths);
  if (!hashes) return forward_error(std::move(hashes));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < names.size(); ++i) {
    if ((*hashes)[i]) pairs.emplace_back(std::move(names[i]), std::move(*(*hashes)[i]));
  }
  if (pairs.empty()) return {};
  const fs::path rel = release_file_path(version);
  auto loaded = read_release_file(root, rel);
  if (!loaded.ok()) return core_error_to_cli(loaded.error());
  print_entity_warnings(std::string(version) + ".md", loaded->warnings, loaded->schema_warning);
  std::string body = std::move(loaded->body);
  if (!body.empty() && body.back() != '\n') body += '\n';
  body += checksum_section(std::move(pairs));
  auto written = write_release_file(root, rel, loaded->record, body);
  if (!written.ok()) return core_error_to_cli(written.error());
  return {};
}

namespace {

// A version's name has at most 120 characters, so no record lies deeper below releases/ than
// this; a deeper tree is not walked to its end.
constexpr int kRecordDepth = 64;

// Whether a record (a regular file named <name>.md) lies anywhere below `dir`; links are never
// followed, neither at `dir` nor inside it.
bool holds_records(const fs::path& dir, int depth) {
  if (depth == 0) return false;
  auto reader = DirReader::open_at(kWorkingDirFd, dir.c_str(), {.no_follow = true});
  if (!reader) return false;
  std::vector<std::string> subdirs;
  DirEntry entry;
  while (true) {
    auto more = reader->next(entry);
    if (!more.ok() || !*more) break;
    if (entry.type == EntryType::File && entry.name.size() > 3 &&
        entry.name.compare(entry.name.size() - 3, 3, ".md") == 0) {
      return true;
    }
    if (entry.type == EntryType::Dir) subdirs.push_back(std::move(entry.name));
  }
  return std::any_of(subdirs.begin(), subdirs.end(),
                     [&](const std::string& sub) { return holds_records(dir / sub, depth - 1); });
}

}  // namespace

bool names_versions(const fs::path& root, std::string_view place) {
  const fs::path releases = root / "releases";
  const auto record = entry_info(releases / (std::string(place) + ".md"));
  if (record && record->type == EntryType::File) return true;
  return holds_records(releases / std::string(place), kRecordDepth);
}

CliValue<std::string> release_build_status(const fs::path& root, std::string_view version) {
  auto opened = open_out_dir(root, version);
  if (!opened) return forward_error(std::move(opened));
  if (!*opened) return std::string("none");
  DirReader& reader = **opened;
  DirEntry entry;
  while (true) {
    auto more = reader.next(entry);
    if (!more.ok()) return out_io_error();
    if (!*more) return std::string("none");
    // The directory of a version below this one is that version's output, built or not by
    // its own create.
    if (entry.type == EntryType::Dir &&
        names_versions(root, std::string(version) + "/" + entry.name)) {
      continue;
    }
    return std::string("built");
  }
}

}  // namespace kelvo
