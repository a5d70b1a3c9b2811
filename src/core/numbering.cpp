// Numbering by (created, id): a quick two-key scan of each issue file on worker threads,
// then a k-way merge of the per-thread sorted lists.
#include "core/numbering.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/record_files.h"
#include "core/records.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"

namespace kelvo {

namespace {

// Paths are handed to the workers in batches of this many. Scanning a file costs a few
// microseconds; a thread pays for its start, its join and its share of the kernel's
// contention only over a few hundred files, so small stores use fewer.
constexpr size_t kMinFilesPerWorker = 256;

// One scanned issue, held inline so that a worker allocates nothing per file.
using ScanEntry = NumberingKey;

// The relative paths of one listing packed in a single buffer, each NUL-terminated.
struct PathList {
  std::string blob;
  std::vector<uint32_t> starts;

  size_t size() const { return starts.size(); }
  const char* at(size_t i) const { return blob.data() + starts[i]; }
};

// A run [begin, end) of a path list, or of a caller's paths.
struct ChunkPaths {
  const PathList* list = nullptr;
  std::span<const std::string> strings;
  size_t begin = 0, end = 0;

  const char* at(size_t i) const { return list ? list->at(i) : strings[i].c_str(); }
};

struct ChunkScan {
  std::vector<ScanEntry> entries;  // by (created, id)
  std::vector<uint32_t> by_id;     // indexes into entries, by id
};

// Most issue files are plain ASCII: eight bytes at a time settle those without decoding.
bool ascii_only(std::string_view s) {
  size_t i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// The id and created values when the quick scan can read them, nothing when it gives up.
bool quick_scan(std::string_view text, ScanEntry& out) {
  size_t start;
  if (text.starts_with("---\n")) {
    start = 4;
  } else if (text.starts_with("---\r\n")) {
    start = 5;
  } else {
    return false;
  }
  size_t from = start - 1;  // the line feed that ends the opening line
  size_t fence;
  for (;;) {
    fence = text.find("\n---", from);
    if (fence == std::string_view::npos) return false;
    size_t after = fence + 4;
    if (after == text.size() || text[after] == '\r' || text[after] == '\n') break;
    from = fence + 1;
  }
  std::string_view fm = fence < start ? std::string_view() : text.substr(start, fence - start);
  auto id = front_matter_value(fm, "id");
  if (!id) return false;
  auto created = front_matter_value(fm, "created");
  if (!created) return false;
  if (!is_uuid4(*id) || !is_timestamp(*created)) return false;
  if (created->size() > ScanEntry::kMaxCreated) return false;  // is_timestamp allows no more
  out = ScanEntry(*created, *id);
  return true;
}

// Scans a run of files into `entries`, unsorted. On failure, `failed` is the place of the
// file that failed.
std::optional<CoreError> scan_into(int dir_fd, const ChunkPaths& paths,
                                   std::vector<ScanEntry>& entries, size_t& failed) {
  std::string buf;
  for (size_t i = paths.begin; i < paths.end; ++i) {
    failed = i;
    const char* path = paths.at(i);
    // A relative path is taken from `dir_fd`, which spares the kernel walking the same
    // leading directories each time. A file that cannot be read, or anything but a regular
    // file in its place, is left out of the numbering.
    auto read = read_file_capped_at(dir_fd, path, kEntityCap, buf);
    if (!read) {
      if (read.error().kind == ReadErrorKind::TooLarge) {
        return CoreError{CoreErrorKind::TooLarge, path_label(path), {}};
      }
      continue;
    }
    const std::string_view text(buf);
    if (!ascii_only(text) && !is_utf8(text)) {
      return CoreError{CoreErrorKind::Other, path_label(path), "not utf-8"};
    }
    if (quick_scan(text, entries.emplace_back())) continue;
    entries.pop_back();
    // Only the full parse can say what is wrong with a file the scan cannot read.
    const std::string label = path_label(path);
    auto parsed = parse_issue_text(text, label);
    if (!parsed) return std::move(parsed).error();
    return CoreError{CoreErrorKind::Other, label, "unreadable index fields"};
  }
  return std::nullopt;
}

ChunkScan sorted_scan(std::vector<ScanEntry> entries) {
  ChunkScan scan;
  scan.entries = std::move(entries);
  // Entries with equal keys are equal bytes, so the sort need not be stable.
  std::sort(scan.entries.begin(), scan.entries.end());
  scan.by_id.resize(scan.entries.size());
  for (uint32_t i = 0; i < scan.by_id.size(); ++i) scan.by_id[i] = i;
  std::sort(scan.by_id.begin(), scan.by_id.end(), [&](uint32_t a, uint32_t b) {
    return ScanEntry::id_less(scan.entries[a], scan.entries[b]);
  });
  return scan;
}

CoreResult<ChunkScan> scan_chunk(int dir_fd, const ChunkPaths& paths) {
  std::vector<ScanEntry> entries;
  entries.reserve(paths.end - paths.begin);
  size_t failed = 0;
  if (auto e = scan_into(dir_fd, paths, entries, failed)) return make_err(std::move(*e));
  return sorted_scan(std::move(entries));
}

// What became of one batch of paths: the first file that failed, by its place in the batch.
struct BatchFailure {
  std::optional<CoreError> error;
  size_t at = 0;
  bool failed() const { return error.has_value(); }
};

// One thread's share of the scan: the entries of every batch it took, sorted once it is done.
class ScanWorker {
 public:
  explicit ScanWorker(int dir_fd) : dir_fd_(dir_fd) {}
  void load(const PathList& batch, BatchFailure& out) {
    out.error = scan_into(dir_fd_, ChunkPaths{&batch, {}, 0, batch.size()}, entries_, out.at);
  }
  void finish() { scan = sorted_scan(std::move(entries_)); }

  ChunkScan scan;

 private:
  int dir_fd_;
  std::vector<ScanEntry> entries_;
};

// Takes the smallest head of up to eight sorted runs, again and again; on equal heads the
// earlier run goes first. `at(c, i)` is the i-th element of run c, `size(c)` its length.
template <typename At, typename Less, typename Take>
void merge_runs(size_t k, const std::vector<size_t>& sizes, At at, Less less, Take take) {
  std::vector<size_t> heads(k, 0);
  std::vector<const ScanEntry*> cur(k, nullptr);  // the current heads, null when run out
  for (size_t c = 0; c < k; ++c) cur[c] = sizes[c] ? &at(c, 0) : nullptr;
  for (;;) {
    size_t best = k;
    for (size_t c = 0; c < k; ++c) {
      if (cur[c] && (best == k || less(*cur[c], *cur[best]))) best = c;
    }
    if (best == k) return;
    take(best, heads[best]);
    const size_t next = ++heads[best];
    cur[best] = next < sizes[best] ? &at(best, next) : nullptr;
  }
}

// Numbers the chunk scans by their merged (created, id) order, then builds the map by
// merging their id orders, so that the ids arrive sorted.
NumberMap merge_scans(const std::vector<ChunkScan>& scans) {
  const size_t k = scans.size();
  std::vector<size_t> sizes(k);
  std::vector<std::vector<uint64_t>> numbers(k);
  size_t total = 0;
  for (size_t c = 0; c < k; ++c) {
    sizes[c] = scans[c].entries.size();
    numbers[c].resize(sizes[c]);
    total += sizes[c];
  }
  uint64_t number = 0;
  merge_runs(
      k, sizes, [&](size_t c, size_t i) -> const ScanEntry& { return scans[c].entries[i]; },
      std::less<ScanEntry>(), [&](size_t c, size_t i) { numbers[c][i] = ++number; });

  NumberMap::Builder map(total, total * ScanEntry::kIdLen);
  char id[ScanEntry::kIdLen];
  merge_runs(
      k, sizes,
      [&](size_t c, size_t i) -> const ScanEntry& { return scans[c].entries[scans[c].by_id[i]]; },
      ScanEntry::id_less,
      [&](size_t c, size_t i) {
        const size_t e = scans[c].by_id[i];
        scans[c].entries[e].id_text(id);
        map.add(std::string_view(id, sizeof id), numbers[c][e]);
      });
  return std::move(map).build();
}

}  // namespace

std::optional<std::string_view> front_matter_value(std::string_view fm, std::string_view key) {
  const auto is_key_line = [&](size_t at) {
    std::string_view rest = fm.substr(at);
    return rest.size() > key.size() && rest.starts_with(key) && rest[key.size()] == ':';
  };
  size_t line = std::string_view::npos;
  if (is_key_line(0)) {
    line = 0;
  } else {
    for (size_t at = fm.find('\n'); at != std::string_view::npos; at = fm.find('\n', at + 1)) {
      if (is_key_line(at + 1)) {
        line = at + 1;
        break;
      }
    }
  }
  if (line == std::string_view::npos) return std::nullopt;
  std::string_view v = fm.substr(line + key.size() + 1);
  v = v.substr(0, v.find('\n'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  if (v.empty()) return std::nullopt;
  return v;
}

CoreResult<std::vector<IndexEntry>> index_issue_chunk(std::span<const std::string> paths) {
  ChunkPaths chunk{nullptr, paths, 0, paths.size()};
  auto scan = scan_chunk(AT_FDCWD, chunk);
  if (!scan) return forward_error(std::move(scan));
  std::vector<IndexEntry> entries;
  entries.reserve(scan->entries.size());
  char id[ScanEntry::kIdLen];
  for (const auto& e : scan->entries) {
    e.id_text(id);
    entries.push_back({std::string(id, sizeof id), std::string(e.created())});
  }
  return entries;
}

CoreResult<NumberMap> issue_number_map(const fs::path& root, unsigned threads) {
  auto listing = DirReader::open(root / "issues");
  if (!listing) return core_err(CoreErrorKind::NotFound, "issues");
  // Paths relative to the listing's descriptor, which stays open until the workers are done.
  const int dir_fd = listing->fd();
  BatchLoader<PathList, BatchFailure, ScanWorker> loader(
      threads != 0 ? threads : worker_count(SIZE_MAX), [dir_fd] { return ScanWorker(dir_fd); });
  PathList batch;
  DirEntry entry;
  for (;;) {
    // An entry that cannot be read ends the listing as its end would.
    auto more = listing->next(entry);
    if (!more || !*more) break;
    if (entry.type != EntryType::Dir) continue;
    batch.starts.push_back(static_cast<uint32_t>(batch.blob.size()));
    batch.blob += entry.name;
    batch.blob.append("/issue.md", 10);  // with its NUL
    if (batch.size() == kMinFilesPerWorker) {
      loader.push(std::move(batch));
      batch = {};
    }
  }
  if (batch.size() > 0) loader.push(std::move(batch));
  const auto end = loader.finish();
  if (end.first_failed < loader.slots().size()) {
    auto& slot = loader.slots()[end.first_failed];
    if (slot.broke != LoadBreak::None) return core_err(CoreErrorKind::Io, "issues");
    return make_err(std::move(*slot.outcome.error));
  }
  if (end.unfinished != LoadBreak::None) return core_err(CoreErrorKind::Io, "issues");
  std::vector<ChunkScan> scans;
  loader.for_each_worker([&](ScanWorker& w) { scans.push_back(std::move(w.scan)); });
  return merge_scans(scans);
}

bool numbered_before(std::string_view created_a, std::string_view id_a, std::string_view created_b,
                     std::string_view id_b) {
  if (const int c = created_a.compare(created_b); c != 0) return c < 0;
  return id_a < id_b;
}

NumberingKey::NumberingKey(std::string_view created, std::string_view id) {
  const size_t len = std::min(created.size(), kMaxCreated);
  std::memcpy(bytes_, created.data(), len);
  bytes_[kLenAt] = static_cast<unsigned char>(len);
  // The hex digits in order, two to a byte, the dashes left out.
  size_t digits = 0;
  for (const char c : id) {
    if (c == '-') continue;
    if (digits == 32) break;
    const unsigned value = static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10) & 0xf;
    bytes_[kIdAt + digits / 2] |= static_cast<unsigned char>(digits % 2 == 0 ? value << 4 : value);
    ++digits;
  }
}

void NumberingKey::id_text(char (&out)[kIdLen]) const {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // The dashes of a canonical id stand after its 4th, 6th, 8th and 10th bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHex[bytes_[kIdAt + i] >> 4];
    out[at++] = kHex[bytes_[kIdAt + i] & 0xf];
  }
}

NumberMap number_map(std::vector<IndexEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return numbered_before(a.created, a.id, b.created, b.id);
  });
  std::vector<size_t> by_id(entries.size());
  size_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    by_id[i] = i;
    bytes += entries[i].id.size();
  }
  std::stable_sort(by_id.begin(), by_id.end(),
                   [&](size_t a, size_t b) { return entries[a].id < entries[b].id; });
  NumberMap::Builder map(entries.size(), bytes);
  for (size_t i : by_id) map.add(entries[i].id, i + 1);
  return std::move(map).build();
}

NumberMap::Builder::Builder(size_t expected_ids, size_t expected_bytes) {
  text_.reserve(expected_bytes);
  spans_.reserve(expected_ids);
  numbers_.reserve(expected_ids);
}

void NumberMap::Builder::add(std::string_view id, uint64_t number) {
  if (!spans_.empty() &&
      std::string_view(text_).substr(spans_.back().first, spans_.back().second) == id) {
    numbers_.back() = std::max(numbers_.back(), number);  // a repeated id keeps the larger
    return;
  }
  spans_.emplace_back(text_.size(), id.size());
  text_ += id;
  numbers_.push_back(number);
}

NumberMap NumberMap::Builder::build() && {
  NumberMap map;
  auto text = std::make_shared<const std::string>(std::move(text_));
  map.entries_.reserve(spans_.size());
  for (size_t i = 0; i < spans_.size(); ++i) {
    map.entries_.push_back(
        {std::string_view(*text).substr(spans_[i].first, spans_[i].second), numbers_[i]});
  }
  map.text_ = std::move(text);
  return map;
}

NumberMap::const_iterator NumberMap::find(std::string_view id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, std::string_view key) { return e.first < key; });
  return it != entries_.end() && it->first == id ? it : entries_.end();
}

std::optional<uint64_t> NumberMap::number_of(std::string_view id) const {
  auto it = find(id);
  if (it == end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> NumberMap::id_of(uint64_t number) const {
  for (const auto& e : entries_) {
    if (e.second == number) return e.first;
  }
  return std::nullopt;
}

bool NumberMap::operator==(const NumberMap& other) const {
  return std::equal(begin(), end(), other.begin(), other.end(), [](const Entry& a, const Entry& b) {
    return a.first == b.first && a.second == b.second;
  });
}

}  // namespace kelvo
