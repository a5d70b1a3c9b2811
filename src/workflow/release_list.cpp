// Loading the release files for listing.
#include "workflow/release_list.h"

#include <algorithm>

#include "cli/output.h"
#include "core/record_files.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "workflow/release_name.h"

namespace kelvo {

std::vector<ReleaseListEntry> load_releases(const std::filesystem::path& root) {
  std::vector<ReleaseListEntry> entries;
  auto reader = DirReader::open(root / "releases");
  if (!reader.ok()) return entries;
  DirEntry entry;
  while (true) {
    auto more = reader->next(entry);
    if (!more.ok() || !*more) break;
    if (entry.type != EntryType::File) continue;
    const std::string name = utf8_lossy(entry.name);
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    std::string version = name.substr(0, name.size() - 3);
    if (!check_release_name(version).ok()) continue;
    auto loaded = read_release_file(root, std::filesystem::path("releases") / name);
    if (!loaded.ok()) continue;
    print_entity_warnings(name, loaded->warnings, loaded->schema_warning);
    entries.push_back(
        {std::move(version), std::move(loaded->record.created), std::move(loaded->record.title)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.version < b.version;
  });
  return entries;
}

}  // namespace kelvo
