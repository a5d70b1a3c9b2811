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

// The id and the time the readers' tables write.
inline constexpr const char* kId = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
inline constexpr const char* kTs = "2026-12-11T01:44:25.123456789Z";

// Spellings of the id line: plain and quoted first, then a comment, capitals and no value.
inline std::vector<std::string> id_lines() {
  return {std::string("id: ") + kId,
          std::string("id: '") + kId + "'",
          std::string("id: \"") + kId + "\"",
          std::string("id: ") + kId + " # c",
          "id: 5F0C1D2E-3A4B-4C5D-8E6F-7A8B9C0D1E2F",
          "id:",
          ""};
}

// Spellings of the created line: plain and quoted first, then times that are not valid ones.
inline std::vector<std::string> created_lines() {
  return {std::string("created: ") + kTs,
          std::string("created: '") + kTs + "'",
          "created: 2026-12-11T01:44:25Z",
          "created: 2026-13-11T01:44:25Z",
          "created: yesterday",
          "created: 2026-12-11",
          ""};
}

// Lines every reader's table mixes in first: unknown keys, a repeated title, a comment,
// schema values and keys that are no plain words.
inline std::vector<std::string> odd_key_lines() {
  return {"",          "foo: bar",   "foo: [x",    "foo:\n  bar: 1", "title: again",
          "# comment", "schema: v1", "schema: v2", "schema: 2",      "schema: 'v0'",
          "foo: a: b", "1: x",       "null: x"};
}

// Lines mixed into drawn front matters: those above, repeated keys, document markers, odd
// white space and keys near libyaml's length limit. `own_key` repeats a key of the record's
// own; `more` stands before the long keys.
inline std::vector<std::string> extra_lines(const std::string& own_key,
                                            const std::vector<std::string>& more = {}) {
  std::vector<std::string> lines = odd_key_lines();
  lines.insert(lines.end(), {"Foo-Bar_9: x",  "foo: [a, b]",
                             "id: again",     own_key,
                             "foo:  ",        "...",
                             "--- x",         "k:v",
                             " indented: x",  "- item",
                             "%TAG x",        "schema:",
                             "foo: 'a'b'",    "foo: \"x\\y\"",
                             "foo: {a: 1}",   "schema: " + std::string(40, 'w'),
                             "bar: y\r",      "foo: - x",
                             "x\ty: 1",       "foo: a\rb",
                             "foo: \xC2\x85", "zz: \xE2\x80\xA8"});
  lines.insert(lines.end(), more.begin(), more.end());
  // libyaml takes a key of at most 1,024 characters.
  for (size_t n : {1024, 1025, 1100}) lines.push_back(std::string(n, 'k') + ": x");
  return lines;
}

struct QuickOutcome {
  bool quick = false;    // the quick reader answered
  bool full_ok = false;  // the full parse took the file (known only when the quick one answered)
  bool agree = true;
  std::string why;
};
using Outcome = QuickOutcome;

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
