// Numbering by (created, id): a quick two-key scan of each issue file on the listing
// engine's loading threads, numbered in the engine's merged order.
#include "core/numbering.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/listing.h"
#include "core/record_files.h"
#include "core/records.h"
#include "core/store_io.h"
#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/load_break.h"

namespace kelvo {

namespace {

// Paths are handed to the workers in batches of this many. Scanning a file costs a few
// microseconds; a thread pays for its start, its join and its share of the kernel's
// contention only over a few hundred files, so small stores use fewer.
constexpr size_t kMinFilesPerWorker = 256;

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
bool quick_scan(std::string_view text, NumberingKey& out) {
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
  if (created->size() > NumberingKey::kMaxCreated) return false;  // is_timestamp allows no more
  out = NumberingKey(*created, *id);
  return true;
}

// The key of one issue file read into `text`, or the error that ends the numbering.
CoreResult<NumberingKey> scan_text(std::string_view text, std::string_view path) {
  if (!ascii_only(text) && !is_utf8(text)) {
    return core_err(CoreErrorKind::Other, path_label(path), "not utf-8");
  }
  NumberingKey key;
  if (quick_scan(text, key)) return key;
  // Only the full parse can say what is wrong with a file the scan cannot read.
  const std::string label = path_label(path);
  auto parsed = parse_issue_text(text, label);
  if (!parsed) return forward_error(std::move(parsed));
  return core_err(CoreErrorKind::Other, label, "unreadable index fields");
}

// What a read of one issue file gave: its bytes, nothing (it is left out of the numbering)
// or the error that ends the numbering.
std::optional<CoreError> read_failure(const Result<void, ReadError>& read, std::string_view path,
                                      bool& skip) {
  skip = false;
  if (read) return std::nullopt;
  switch (read.error().kind) {
    case ReadErrorKind::TooLarge:
      return CoreError{CoreErrorKind::TooLarge, path_label(path), {}};
    case ReadErrorKind::NotFound:
    case ReadErrorKind::NotRegular:
      skip = true;  // no issue file there, or anything but a regular file: no number
      return std::nullopt;
    case ReadErrorKind::Io:
      break;
  }
  // A file that is there but could not be read (no descriptors left, a failing device) still
  // holds an issue: numbering without it would give the issues after it the numbers of others.
  return CoreError{CoreErrorKind::Io, path_label(path), {}};
}

// One loading thread's share of the scan: each directory's issue.md, taken from the listed
// directory's descriptor, which spares the kernel walking the same leading directories.
class ScanWorker {
 public:
  using Order = NumberedOrder;
  using Outcome = FirstError<CoreError>;

  explicit ScanWorker(int dir_fd) : dir_fd_(dir_fd) {}
  void load(const ListedName& entry, Placer<Order>& out, Outcome& outcome) {
    path_.assign(entry.name);
    path_ += "/issue.md";
    bool skip;
    auto read = read_file_capped_at(dir_fd_, path_.c_str(), kEntityCap, buf_);
    if ((outcome.error = read_failure(read, path_, skip)) || skip) return;
    auto key = scan_text(buf_, path_);
    if (!key) {
      outcome.error = std::move(key).error();
      return;
    }
    out.add(*key);
  }
  // The run's records in id order, for the map, which takes the ids sorted.
  void finish(std::span<const Placed<NumberingKey>> run) {
    by_id.resize(run.size());
    for (size_t i = 0; i < run.size(); ++i) by_id[i] = &run[i];
    std::sort(by_id.begin(), by_id.end(),
              [](const auto* a, const auto* b) { return NumberingKey::id_less(a->key, b->key); });
  }

  std::vector<const Placed<NumberingKey>*> by_id;

 private:
  int dir_fd_;
  std::string path_;
  std::string buf_;
};

// Numbers the records in the listing's merged order, then builds the map by merging the
// workers' id orders, so that the ids arrive sorted.
NumberMap number_scans(Listing<ScanWorker>& listing) {
  using Item = Placed<NumberingKey>;
  std::vector<std::span<const Item>> runs;
  std::vector<std::span<const Item* const>> by_id;
  listing.for_each_worker([&](const ScanWorker& w, std::span<const Item> run) {
    runs.push_back(run);
    by_id.emplace_back(w.by_id);
  });
  std::vector<std::vector<uint64_t>> numbers(runs.size());
  size_t total = 0;
  for (size_t c = 0; c < runs.size(); ++c) {
    numbers[c].resize(runs[c].size());
    total += runs[c].size();
  }
  auto order = listing.cursor();
  for (size_t c, i; order.peek_at(c, i);) {
    order.take();
    numbers[c][i] = order.number();
  }
  NumberMap::Builder map(total, total * NumberingKey::kIdLen);
  RunMerge ids(by_id,
               [](const Item* a, const Item* b) { return NumberingKey::id_less(a->key, b->key); });
  char id[NumberingKey::kIdLen];
  for (size_t c, i; ids.peek(c, i);) {
    ids.take();
    const Item* item = by_id[c][i];
    item->key.id_text(id);
    map.add(std::string_view(id, sizeof id),
            numbers[c][static_cast<size_t>(item - runs[c].data())]);
  }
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

CoreResult<NumberMap> issue_number_map(const fs::path& root, unsigned threads) {
  auto dir = DirReader::open(root / "issues");
  if (!dir) return Err<CoreError>{list_error_to_core(dir.error(), "issues")};
  // Paths relative to the listing's descriptor, which stays open until the loads are done.
  const int dir_fd = dir->fd();
  Listing<ScanWorker> listing(threads, kMinFilesPerWorker, [dir_fd] { return ScanWorker(dir_fd); });
  listing.add_entries(*dir, [](const DirEntry& e) { return e.type == EntryType::Dir; });
  auto end = listing.finish([](LoadBreak why) {
    return CoreError{CoreErrorKind::Other, "issues", std::string(load_break_cause(why))};
  });
  if (!end) return forward_error(std::move(end));
  return number_scans(listing);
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
