// The numbering order of issues, pull requests and comments as one packed key.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvo {

// A record's place in the numbering order, (created, id), both compared as bytes (a text that
// is a prefix of another first): the one order that every numbering, every list in number
// order and the comments of an issue go by. Packed so that sorting and merging tens of
// thousands of them touches little memory: the created time zero-padded to the longest valid
// timestamp, its length, then the 16 bytes of the canonical id. The packed bytes compare as
// the texts do: up to the first difference the padded times are the texts; a text that ends
// there has a 0 where the other has a byte above it, and when one is padded to the other the
// shorter length comes first; canonical ids have their dashes in the same places and their
// lower-case hex digits order as their values.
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

}  // namespace kelvo
