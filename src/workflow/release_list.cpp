// Loading the release files for listing: each file is read relative to the releases
// directory, which is checked once to lie inside the data root, and parsed as the store
// parses it.
#include "workflow/release_list.h"

#include <algorithm>
#include <span>

#include "cli/output.h"
#include "core/entity.h"
#include "core/numbering.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "workflow/quick_release.h"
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

// The record through the quick reader, when the front matter is plain enough for it and
// passes the caps that the full parse checks first; nothing leaves the file to the full parse.
std::optional<ReleaseRec> quick_release(std::string_view text, std::string_view label) {
  auto split = split_front_matter(label, text);
  if (!split || split->front_matter.find('\t') != std::string_view::npos) return std::nullopt;
  if (!check_indent_depth(split->front_matter, label) ||
      !check_flow_and_alias_caps(split->front_matter, label)) {
    return std::nullopt;
  }
  return quick_read_release(split->front_matter, label);
}

void load_chunk(int dir_fd, std::span<const std::string> names, std::span<LoadedRelease> out) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!read_file_capped_at(dir_fd, name.c_str(), kEntityCap, text, {.no_follow = true})) {
      continue;
    }
    // The store refuses a file that is not UTF-8 as a whole, its notes included.
    if (!is_utf8(text)) continue;
    LoadedRelease& r = out[i];
    if (auto quick = quick_release(text, name)) {
      r.ok = true;
      r.entry = {name.substr(0, name.size() - 3), std::move(quick->created),
                 std::move(quick->title)};
      continue;
    }
    auto loaded = parse_release_text(text, name);
    if (!loaded) continue;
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
  const int fd = reader->fd();
  for_chunks(names.size(), kFilesPerWorker, [&](size_t begin, size_t end) {
    load_chunk(fd, std::span<const std::string>(names.data() + begin, end - begin),
               std::span<LoadedRelease>(loaded.data() + begin, end - begin));
  });
  std::vector<ReleaseListEntry*> order;
  order.reserve(loaded.size());
  for (LoadedRelease& r : loaded) {
    if (!r.ok) continue;
    print_entity_warnings(names[&r - loaded.data()], r.warnings, r.schema_warning);
    order.push_back(&r.entry);
  }
  // Sorted as pointers, so that the entries themselves move once.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (const int c = a->created.compare(b->created); c != 0) return c < 0;
    return a->version < b->version;
  });
  entries.reserve(order.size());
  for (ReleaseListEntry* e : order) entries.push_back(std::move(*e));
  return entries;
}

}  // namespace kelvo
