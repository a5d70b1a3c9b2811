// Issue and pull-request numbers: the 1-based rank of each record in (created, id) order,
// derived afresh on every use and never stored.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
// worker_count, which the other loaders of many files use as numbering does.
#include "sys/batch_loader.h"

namespace kelvo {

namespace fs = std::filesystem;

// One numbering input: the id and created time of one record.
struct IndexEntry {
  std::string id;
  std::string created;
};

// The numbering order: by created time, then by id, each compared as bytes. The one
// definition that every numbering, and every list in number order, goes by.
bool numbered_before(std::string_view created_a, std::string_view id_a, std::string_view created_b,
                     std::string_view id_b);

// A record's place in the numbering order, packed so that sorting and merging tens of
// thousands of them touches little memory: the created time zero-padded to the longest valid
// timestamp, its length, then the 16 bytes of the canonical id. The packed bytes compare as
// numbered_before compares the texts: up to the first difference the padded times are the
// texts; a text that ends there has a 0 where the other has a byte above it, and when one
// is padded to the other the shorter length comes first; canonical ids have their dashes in
// the same places and their lower-case hex digits order as their values.
class NumberingKey {
 public:
  static constexpr size_t kMaxCreated = 30;  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ
  static constexpr size_t kIdLen = 36;

  NumberingKey() = default;
  // `id` must be a canonical id (is_uuid4) and `created` at most kMaxCreated bytes, as every
  // valid timestamp is; a longer one is cut there.
  NumberingKey(std::string_view created, std::string_view id);

  std::string_view created() const {
    return {reinterpret_cast<const char*>(bytes_), bytes_[kLenAt]};
  }
  // The id's text, written to `out`.
  void id_text(char (&out)[kIdLen]) const;

  // Compared eight bytes at a time as big-endian words, which order as the bytes do; the last
  // word overlaps the one before, whose bytes are equal by then.
  friend bool operator<(const NumberingKey& a, const NumberingKey& b) { return compare(a, b) < 0; }
  // Below 0 when `a` comes first, 0 when the two are equal, above 0 when `b` comes first.
  static int compare(const NumberingKey& a, const NumberingKey& b) {
    for (size_t at : {size_t{0}, size_t{8}, size_t{16}, size_t{24}, size_t{32}, kSize - 8}) {
      const uint64_t x = a.word_at(at), y = b.word_at(at);
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
  // The order of the ids alone, which is their texts' order.
  static bool id_less(const NumberingKey& a, const NumberingKey& b) {
    for (size_t at : {kIdAt, kIdAt + 8}) {
      const uint64_t x = a.word_at(at), y = b.word_at(at);
      if (x != y) return x < y;
    }
    return false;
  }

 private:
  static constexpr size_t kLenAt = kMaxCreated;
  static constexpr size_t kIdAt = kMaxCreated + 1;
  static constexpr size_t kSize = kIdAt + 16;

  uint64_t word_at(size_t at) const {
    uint64_t v;
    std::memcpy(&v, bytes_ + at, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }

  unsigned char bytes_[kSize] = {};
};

// Id -> number, ordered by id (bytes). An id that occurs twice takes the larger of its
// numbers. Built once, then read: a sorted array with the id texts in one block, which copies
// share, so that numbering thousands of issues costs no allocation per id.
class NumberMap {
 public:
  struct Entry {
    std::string_view first;  // the id
    uint64_t second;         // its number
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  // Takes (id, number) pairs in ascending id order, equal ids next to each other.
  class Builder {
   public:
    explicit Builder(size_t expected_ids = 0, size_t expected_bytes = 0);
    void add(std::string_view id, uint64_t number);
    NumberMap build() &&;

   private:
    std::string text_;
    std::vector<std::pair<size_t, size_t>> spans_;  // offset and length in text_
    std::vector<uint64_t> numbers_;
  };

  NumberMap() = default;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != end(); }
  // The number of an id; nothing when the map does not hold it.
  std::optional<uint64_t> number_of(std::string_view id) const;
  // The id that holds a number; nothing when none does.
  std::optional<std::string_view> id_of(uint64_t number) const;

  bool operator==(const NumberMap& other) const;

 private:
  std::shared_ptr<const std::string> text_;
  std::vector<Entry> entries_;
};

// Numbers every issues/<dir>/issue.md under the data root, reading the files on up to
// eight threads. `threads` overrides the worker count (0: the processor count, at most 8,
// and fewer for a small store).
CoreResult<NumberMap> issue_number_map(const fs::path& root, unsigned threads = 0);

// Numbers entries the caller has already loaded.
NumberMap number_map(std::vector<IndexEntry> entries);

// The worker of issue_number_map: the entries of a run of issue files, sorted by
// (created, id). Unreadable files are skipped.
CoreResult<std::vector<IndexEntry>> index_issue_chunk(std::span<const std::string> paths);

// The value of the front-matter line "key: value" (trimmed, one pair of matching quotes
// removed), or nothing when there is no such line or the value is empty.
std::optional<std::string_view> front_matter_value(std::string_view front_matter,
                                                   std::string_view key);

}  // namespace kelvo
