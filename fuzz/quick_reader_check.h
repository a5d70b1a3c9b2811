// The one check of every quick reader behind the gate its readers use, against the full parse:
// the fuzzer's bytes become a record file's front matter, with a body after it. On that text
// the gate either fails with the full parse's own error, or leaves the file to the full parse,
// or hands the front matter to the quick reader, which then either gives up or yields exactly
// what the full parse yields (`same`). Any other outcome aborts, which the fuzzer reports.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/quick_yaml.h"

namespace kelvo {

// `full_parse(text)` and `quick_read(front_matter)` are the kind's two readers;
// `same(full, quick, split)` whether the quick reader's record is the full parse's.
template <class FullParse, class QuickRead, class Same>
void check_quick_reader(std::string_view in, std::string_view label, std::string_view body,
                        FullParse full_parse, QuickRead quick_read, Same same) {
  std::string text = "---\n";
  text += in;
  if (text.back() != '\n') text += '\n';
  text += "---\n";
  text += body;
  auto split = quick_stand_in(text, label);
  if (!split) {
    // A check the full parse makes first failed: its error is the full parse's own.
    auto full = full_parse(text);
    if (full || full.error().kind != split.error().kind ||
        full.error().message() != split.error().message()) {
      abort();
    }
    return;
  }
  if (!*split) return;
  auto quick = quick_read((*split)->front_matter);
  if (!quick) return;
  auto full = full_parse(text);
  if (!full) abort();  // the quick reader accepted what the full parse refuses
  if (!same(*full, *quick, **split)) abort();
}

}  // namespace kelvo
