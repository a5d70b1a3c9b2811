// Loading the release files for listing: each file is read relative to the releases
// directory, which is checked once to lie inside the data root, and parsed as the store
// parses it.
#include "workflow/release_list.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <thread>

#include "cli/output.h"
#include "core/numbering.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "workflow/release_name.h"

namespace kelvo {

namespace {

// Below this many files a worker thread costs more than it saves.
constexpr size_t kFilesPerWorker = 256;

struct LoadedRelease {
  bool ok = false;
  ReleaseListEntry entry;
  std::vector<std::string> warnings;
  std::optional<std::string> schema_warning;
};

void load_chunk(int dir_fd, std::span<const std::string> names, std::span<LoadedRelease> out) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!read_file_capped_at(dir_fd, name.c_str(), kEntityCap, text, {.no_follow = true})) {
      continue;
    }
    auto loaded = parse_release_text(text, name);
    if (!loaded) continue;
    LoadedRelease& r = out[i];
    r.ok = true;
    r.entry = {name.substr(0, name.size() - 3), std::move(loaded->record.created),
               std::move(loaded->record.title)};
    r.warnings = std::move(loaded->warnings);
    r.schema_warning = std::move(loaded->schema_warning);
  }
}

}  // namespace

std::vector<ReleaseListEntry> load_releases(const std::filesystem::path& root) {
  std::vector<ReleaseListEntry> entries;
  auto reader = DirReader::open(root / "releases");
  // A releases directory that leads out of the data root has no file the store would read.
  if (!reader || !dir_contained(root, "releases")) return entries;
  std::vector<std::string> names;
  DirEntry entry;
  while (true) {
    auto more = reader->next(entry);
    if (!more || !*more) break;
    if (entry.type != EntryType::File) continue;
    std::string name = utf8_lossy(entry.name);
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    if (!check_release_name(std::string_view(name).substr(0, name.size() - 3))) continue;
    names.push_back(std::move(name));
  }
  std::vector<LoadedRelease> loaded(names.size());
  // Contiguous chunks on scoped workers; the results keep the directory order, and the
  // warnings are printed from here, so the output is the same as one thread's.
  const size_t workers = std::max<size_t>(
      1, std::min<size_t>(worker_count(names.size()), names.size() / kFilesPerWorker));
  const size_t chunk = (names.size() + workers - 1) / std::max<size_t>(workers, 1);
  {
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < workers; ++w) {
      const size_t begin = w * chunk;
      const size_t end = std::min(names.size(), begin + chunk);
      if (begin >= end) break;
      const std::span<const std::string> part(names.data() + begin, end - begin);
      const std::span<LoadedRelease> into(loaded.data() + begin, end - begin);
      try {
        pool.emplace_back([fd = reader->fd(), part, into] { load_chunk(fd, part, into); });
      } catch (const std::system_error&) {
        load_chunk(reader->fd(), part, into);
      }
    }
    const size_t first_end = std::min(names.size(), chunk);
    load_chunk(reader->fd(), std::span<const std::string>(names.data(), first_end),
               std::span<LoadedRelease>(loaded.data(), first_end));
  }
  for (LoadedRelease& r : loaded) {
    if (!r.ok) continue;
    print_entity_warnings(names[&r - loaded.data()], r.warnings, r.schema_warning);
    entries.push_back(std::move(r.entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.version < b.version;
  });
  return entries;
}

}  // namespace kelvo
