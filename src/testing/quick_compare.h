// The quick front-matter readers held to the full parse: where a quick reader answers, the
// full parse of the same file must give the same record and the same warnings, over tables
// written by hand and over many front matters drawn at random.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kelvo::test_support {

struct QuickOutcome {
  bool quick = false;    // the quick reader answered
  bool full_ok = false;  // the full parse took the file (known only when the quick one answered)
  bool agree = true;
  std::string why;
};

// Compares a quick reader's answer with the full parse's result `full` of the same file: the
// record, the schema warning and, unless `warnings` is null (a reader that leaves them to
// its caller), the other warnings.
template <typename Full, typename Record>
QuickOutcome compare_with_full(const Full& full, const Record& record,
                               const std::vector<std::string>* warnings,
                               const std::optional<std::string>& schema_warning) {
  QuickOutcome o;
  o.quick = true;
  o.full_ok = full.ok();
  if (!full) {
    o.agree = false;
    o.why = "full parse failed: " + full.error().message();
  } else if (!(full->record == record)) {
    o.agree = false;
    o.why = "records differ";
  } else if (warnings != nullptr && full->warnings != *warnings) {
    o.agree = false;
    o.why = "warnings differ";
  } else if (full->schema_warning != schema_warning) {
    o.agree = false;
    o.why = "schema warnings differ";
  }
  return o;
}

// The front matter of `lines`, empty ones left out, each ended by "\n"; with `crlf` by
// "\r\n", every "\n" within a line also preceded by "\r".
inline std::string join_front_matter(const std::vector<std::string>& lines, bool crlf) {
  std::string fm;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    for (char c : line) {
      if (crlf && c == '\n') fm += '\r';
      fm += c;
    }
    fm += crlf ? "\r\n" : "\n";
  }
  return fm;
}

// How front matters are drawn: the seed, how many, how many of each slot's first spellings
// (the well-formed ones) are the common picks, how many extra lines at the most, and how
// often the lines are shuffled.
struct DrawPlan {
  uint32_t seed = 0;
  int rounds = 0;
  size_t common = 3;
  int most_extras = 2;
  int shuffle_every = 7;
};

struct DrawTally {
  int quick = 0;             // front matters the quick reader answered
  int disagreements = 0;     // answers that differ from the full parse
  int quick_on_refused = 0;  // answers to front matters the full parse refuses
};

// Draws front matters of one line per slot, picked from its spellings (the first `common` of
// them seven times in ten; an empty spelling leaves the line out), with extra lines from
// `extras` put anywhere, every `shuffle_every`-th in random order and every 11th with CRLF
// line ends, and hands each to `compare`. The first ten disagreements fail the test, each with
// its front matter.
template <typename Compare>
DrawTally compare_over_drawn(const std::vector<std::vector<std::string>>& slots,
                             const std::vector<std::string>& extras, const DrawPlan& plan,
                             Compare compare) {
  std::mt19937 rng(plan.seed);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    size_t last = rng() % 10 < 7 ? std::min<size_t>(plan.common - 1, v.size() - 1) : v.size() - 1;
    return v[std::uniform_int_distribution<size_t>(0, last)(rng)];
  };
  const int slot_count = static_cast<int>(slots.size());
  DrawTally tally;
  for (int round = 0; round < plan.rounds; ++round) {
    std::vector<std::string> lines;
    for (const auto& slot : slots) lines.push_back(pick(slot));
    int extra_count = std::uniform_int_distribution<int>(0, plan.most_extras)(rng);
    for (int i = 0; i < extra_count; ++i) {
      // The line is drawn before its place, in this order whatever the compiler.
      const std::string& extra = pick(extras);
      const int at = std::uniform_int_distribution<int>(0, slot_count)(rng);
      lines.insert(lines.begin() + at, extra);
    }
    if (round % plan.shuffle_every == 0) std::shuffle(lines.begin(), lines.end(), rng);
    const bool crlf = round % 11 == 0;
    const std::string fm = join_front_matter(lines, crlf);
    const QuickOutcome o = compare(fm);
    tally.quick += o.quick;
    if (o.quick && !o.full_ok) ++tally.quick_on_refused;
    if (!o.agree && ++tally.disagreements <= 10) {
      ADD_FAILURE() << o.why << "\n---\n" << fm << "---";
    }
  }
  std::printf("quick path taken for %d of %d front matters\n", tally.quick, plan.rounds);
  return tally;
}

}  // namespace kelvo::test_support
