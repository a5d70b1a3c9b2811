// Merge-record files: their names under merges/, the exclusive writing of a new one, and the
// landed scan over them.
#include "workflow/merge_record.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/entity.h"
#include "core/record_files.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "sys/temp_name.h"
#include "workflow/git.h"

namespace kelvo {

namespace {

bool is_landed_record_name(std::string_view name) {
  return name.size() >= 3 && name.front() != '.' && name.substr(name.size() - 3) == ".md";
}

bool body_holds_line(std::string_view body, std::string_view needle) {
  bool found = false;
  for_each_line(body, [&](std::string_view line) {
    found = trim_unicode(line) == needle;
    return !found;
  });
  return found;
}

}  // namespace

CoreResult<std::optional<MergeRecord>> find_landed_merge(const fs::path& root,
                                                         std::string_view identity) {
  using Found = std::optional<MergeRecord>;
  auto reader = DirReader::open(root / "merges");
  if (!reader) {
    // No records: nothing has landed. Records that are there but cannot be listed may hold
    // the landing, and a gate that took them for none would land the change again.
    CoreError e = list_error_to_core(reader.error(), "merges");
    if (e.kind == CoreErrorKind::NotFound) return Found();
    return Err<CoreError>{std::move(e)};
  }
  auto entries = list_dir_at(reader->fd(), ".");
  if (!entries) return core_err(CoreErrorKind::Io, "merges");
  const int dir_fd = reader->fd();
  // The records to read, in listing order.
  std::vector<const std::string*> names;
  names.reserve(entries->size());
  for (const DirEntry& entry : *entries) {
    if (entry.type != EntryType::File) continue;
    // The name as text differs from its bytes only where they are not UTF-8, which never
    // touches the ASCII dot and suffix looked at here.
    if (!is_landed_record_name(entry.name)) continue;
    names.push_back(&entry.name);
  }
  const std::string needle = "patch: " + std::string(identity);
  // The scan's answer is decided by the first record in listing order that either matches or
  // cannot be read. Workers read runs of the listing side by side; each stops at its first
  // deciding record, or once an earlier place has decided.
  std::atomic<size_t> decided{names.size()};
  std::optional<MergeRecord> found;
  // A record that is there but could not be read for the system's sake (no descriptors left, a
  // failing device) decides nothing about the patch: the scan fails with it.
  std::optional<CoreError> unread;
  std::mutex found_lock;
  auto scan = [&](size_t begin, size_t end) {
    std::string buf;
    for (size_t i = begin; i < end && i < decided.load(std::memory_order_relaxed); ++i) {
      // Read beside the listing, never through a link: a record that turned into one since
      // the listing counts as unreadable.
      auto read =
          read_file_capped_at(dir_fd, names[i]->c_str(), kEntityCap, buf, {.no_follow = true});
      std::optional<MergeRecord> match;
      std::optional<CoreError> failed;
      bool decides = !read;
      if (!read && read.error().kind == ReadErrorKind::Io) {
        failed = CoreError{CoreErrorKind::Io, path_label(*names[i]), {}};
      }
      if (read) {
        auto loaded = parse_entity_text<MergeRecord>(buf, path_label(*names[i]));
        if (!loaded) {
          decides = true;
        } else {
          const MergeRecord& r = loaded->record;
          if (r.verdict == "pass" && r.applied && body_holds_line(loaded->body, needle)) {
            match = std::move(loaded->record);
            decides = true;
          }
        }
      }
      if (!decides) continue;
      const std::lock_guard<std::mutex> hold(found_lock);
      if (i < decided.load()) {
        decided.store(i);
        found = std::move(match);
        unread = std::move(failed);
      }
      return;
    }
  };
  constexpr size_t kRecordsPerWorker = 256;
  for_chunks(names.size(), kRecordsPerWorker, scan);
  if (unread) return Err<CoreError>{std::move(*unread)};
  return found;
}

namespace {

// The turn's directory, beside the data root's entries where no listing reads it: named after
// the identity itself when it is a plain word (git's ids, "len<n>"), else after a hash of it,
// which lets two identities share a turn only by a rare chance that costs them nothing but a
// wait.
fs::path landing_turn_dir(std::string_view identity) {
  constexpr size_t kLongestName = 80;
  const bool plain =
      !identity.empty() && identity.size() <= kLongestName &&
      std::all_of(identity.begin(), identity.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
  if (plain) return ".landing-" + std::string(identity);
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : identity) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".landing-hash-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0xf];
  return name;
}

}  // namespace

CoreResult<StoreTurn> take_landing_turn(const fs::path& root, std::string_view identity) {
  return take_store_turn(root, landing_turn_dir(identity), "merges");
}

std::string merge_record_stamp(std::string_view created) {
  std::string stamp(created);
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  return stamp;
}

fs::path merge_record_name(std::string_view stamp, uint64_t n) {
  std::string name(stamp);
  if (n > 0) {
    name += '-';
    name += std::to_string(n);
  }
  name += ".md";
  return fs::path("merges") / name;
}

CoreResult<fs::path> write_new_merge_record(const fs::path& root, const MergeRecord& record,
                                            std::string_view body) {
  const std::string stamp = merge_record_stamp(record.created);
  fs::path written;
  std::optional<CoreError> failed;
  auto tried = try_fresh_names([&](int attempt) {
    fs::path candidate = merge_record_name(stamp, static_cast<uint64_t>(attempt));
    // A look passes over a name that is taken for less than a write would cost; a gate that
    // takes a free one first only moves this one on.
    if (exists_following_links(root / candidate)) return NameTry::Taken;
    auto created = create_merge_record_file(root, candidate, record, body);
    if (!created) {
      failed = std::move(created).error();
      return NameTry::Failed;
    }
    if (!*created) return NameTry::Taken;
    written = std::move(candidate);
    return NameTry::Made;
  });
  if (tried) return written;
  if (failed) return Err<CoreError>{std::move(*failed)};
  return core_err(CoreErrorKind::Io, "merges");
}

std::string merge_record_failure(CoreError error) {
  error.label = "merges";
  return error.message();
}

std::string merge_recorded(const fs::path& record) {
  return "merge " + utf8_lossy(record.stem().native()) + " was recorded";
}

void print_merge_outcome(const MergeRecord& record, const GateOutput& out, std::string_view text) {
  if (out.json) {
    print_merge_record_json(record, out.jq);
  } else {
    write_stdout(text);
  }
}

}  // namespace kelvo
