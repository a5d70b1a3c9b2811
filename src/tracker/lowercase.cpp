// Lower-casing through a generated table; ASCII takes a fast path.
#include "tracker/lowercase.h"

#include <algorithm>
#include <iterator>

#include "core/text.h"

namespace kelvo {

namespace {

struct LowerPair {
  char32_t from;
  char32_t to;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "tracker/lowercase_table.inc"

template <size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

char32_t lower_one(char32_t cp) {
  auto it = std::lower_bound(std::begin(kLowerPairs), std::end(kLowerPairs), cp,
                             [](const LowerPair& p, char32_t c) { return p.from < c; });
  return it != std::end(kLowerPairs) && it->from == cp ? it->to : cp;
}

bool is_cased(char32_t cp) { return in_ranges(kCasedRanges, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorableRanges, cp); }

bool ascii_case_ignorable(char c) {
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`';
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Whether the nearest character before the current one that is not case-ignorable is
  // cased: half of the final-sigma test, kept as we go so that no backward walk is needed.
  bool cased_before = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      bool upper = c >= 'A' && c <= 'Z';
      out += upper ? static_cast<char>(c - 'A' + 'a') : c;
      if (upper || (c >= 'a' && c <= 'z')) {
        cased_before = true;
      } else if (!ascii_case_ignorable(c)) {
        cased_before = false;
      }
      ++i;
      continue;
    }
    char32_t cp = next_codepoint(text, i);
    if (cp == 0x130) {
      out += "i\xCC\x87";  // i followed by a combining dot above
    } else if (cp == 0x3A3) {
      bool cased_after = false;
      for (size_t j = i; j < text.size();) {
        char32_t next = next_codepoint(text, j);
        if (is_case_ignorable(next)) continue;
        cased_after = is_cased(next);
        break;
      }
      append_utf8(out, cased_before && !cased_after ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      append_utf8(out, lower_one(cp));
    }
    if (!is_case_ignorable(cp)) cased_before = is_cased(cp);
  }
  return out;
}

}  // namespace kelvo
