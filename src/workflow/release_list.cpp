// Loading the release files for listing on the listing engine: each file is read relative to
// the releases directory, which is checked once to lie inside the data root, and parsed as the
// store parses it.
#include "workflow/release_list.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "core/entity.h"
#include "core/listing.h"
#include "core/quick_yaml.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "workflow/quick_release.h"
#include "workflow/release_name.h"

namespace kelvo {

namespace {

// The release list's order: by created time, then by version, each compared as bytes; equal
// pairs keep the directory's order, as the engine keeps the listing's.
struct CreatedVersionOrder {
  struct Key {
    std::string_view created;
    std::string_view version;
  };
  static int compare(const Key& a, const Key& b) {
    if (const int c = a.created.compare(b.created); c != 0) return c;
    return a.version.compare(b.version);
  }
};

// The warnings of one release file, printed in the listing's order.
struct HeldWarnings {
  std::string label;
  std::vector<std::string> warnings;
  std::optional<std::string> schema_warning;
};

// What one batch of release files yields besides its releases: their warnings. A file that
// does not load is left out; it never ends the listing.
struct ReleaseBatch : NeverFails {
  std::vector<HeldWarnings> warnings;
};

// One loading thread's share: each file read relative to the releases directory and parsed as
// the store parses it, the quick reader standing in where it may.
class ReleaseWorker {
 public:
  using Order = CreatedVersionOrder;
  using Outcome = ReleaseBatch;

  explicit ReleaseWorker(int dir_fd) : dir_fd_(dir_fd) {}
  // `entry` is the file's name as text, "<version>.md".
  void load(const ListedName& entry, Placer<Order>& out, ReleaseBatch& batch) {
    const std::string_view name = entry.name;
    if (!read_file_capped_at(dir_fd_, entry.c_name, kEntityCap, text_, {.no_follow = true})) {
      return;
    }
    // The store refuses a file that is not UTF-8 as a whole, its notes included.
    if (!is_utf8(text_)) return;
    ReleaseListEntry listed{std::string(name.substr(0, name.size() - 3)), {}, {}};
    if (auto quick = quick_release(text_, name)) {
      listed.created = std::move(quick->created);
      listed.title = std::move(quick->title);
    } else {
      auto loaded = parse_release_text(text_, name);
      if (!loaded) return;
      listed.created = std::move(loaded->record.created);
      listed.title = std::move(loaded->record.title);
      if (!loaded->warnings.empty() || loaded->schema_warning) {
        batch.warnings.push_back(HeldWarnings{std::string(name), std::move(loaded->warnings),
                                              std::move(loaded->schema_warning)});
      }
    }
    const ReleaseListEntry& kept = entries.emplace_back(std::move(listed));
    out.add({kept.created, kept.version}, static_cast<uint32_t>(entries.size() - 1));
  }

  std::deque<ReleaseListEntry> entries;  // in place, so that their texts serve as keys

 private:
  // The record through the quick reader, when it may stand in for the full parse and reads
  // the front matter; nothing leaves the file to the full parse.
  static std::optional<ReleaseRec> quick_release(std::string_view text, std::string_view label) {
    auto split = quick_stand_in(text, label);
    if (!split || !*split) return std::nullopt;
    return quick_read_release((*split)->front_matter, label);
  }

  int dir_fd_;
  std::string text_;
};

// Release files are handed to the workers in batches of this many while the listing goes on.
constexpr size_t kReleaseBatch = 128;

}  // namespace

CliValue<std::vector<ReleaseListEntry>> load_releases(const std::filesystem::path& root) {
  std::vector<ReleaseListEntry> entries;
  auto dir = DirReader::open(root / "releases");
  if (!dir) {
    // Releases that are there but cannot be listed are no empty list.
    CoreError e = list_error_to_core(dir.error(), "releases");
    if (e.kind == CoreErrorKind::NotFound) return entries;
    return core_error_to_cli(e);
  }
  // A releases directory that leads out of the data root has no file the store would read.
  if (!dir_contained(root, "releases")) return entries;
  const int dir_fd = dir->fd();
  Listing<ReleaseWorker> listing(0, kReleaseBatch, [dir_fd] { return ReleaseWorker(dir_fd); });
  listing.add_entries(*dir, [](DirEntry& e) {
    if (e.type != EntryType::File) return false;
    std::string name = utf8_lossy(e.name);
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) return false;
    if (!check_release_name(std::string_view(name).substr(0, name.size() - 3))) return false;
    e.name = std::move(name);
    return true;
  });
  auto end = listing.finish([](LoadBreak why) { return load_break_error("release", why).error; },
                            [](const ReleaseBatch& b) {
                              for (const auto& w : b.warnings) {
                                print_entity_warnings(w.label, w.warnings, w.schema_warning);
                              }
                            });
  if (!end) return forward_error(std::move(end));
  entries.reserve(listing.added());
  listing.for_each_in_order([&](ReleaseWorker& w, const auto& item, uint64_t) {
    entries.push_back(std::move(w.entries[item.index]));
  });
  return entries;
}

}  // namespace kelvo
