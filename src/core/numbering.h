// Issue and pull-request numbers: the 1-based rank of each record in (created, id) order,
// derived afresh on every use and never stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/numbering_key.h"

namespace kelvo {

namespace fs = std::filesystem;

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

// The value of the front-matter line "key: value" (trimmed, one pair of matching quotes
// removed), or nothing when there is no such line or the value is empty.
std::optional<std::string_view> front_matter_value(std::string_view front_matter,
                                                   std::string_view key);

}  // namespace kelvo
