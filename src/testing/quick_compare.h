// The quick front-matter readers held to the full parse: where a quick reader answers, the
// full parse of the same file must give the same record and the same warnings.
#pragma once

#include <optional>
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

}  // namespace kelvo::test_support
