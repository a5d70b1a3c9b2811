// The quick pull-request reader behind the gate the pull-request store uses, against the full
// parse: on any UTF-8 text, the gate either fails with the full parse's own error, or leaves
// the file to the full parse, or hands the front matter to the quick reader, which then either
// gives up or yields exactly the full parse's record and older-schema warning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/quick_yaml.h"
#include "core/record_files.h"
#include "core/text.h"
#include "workflow/quick_pr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  constexpr std::string_view kLabel = "pr.md";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!is_utf8(in)) return 0;  // the store refuses such files before reading them
  std::string text = "---\n";
  text += in;
  if (text.back() != '\n') text += '\n';
  text += "---\nbody\n";
  auto split = quick_stand_in(text, kLabel);
  if (!split) {
    // A check the full parse makes first failed: its error is the full parse's own.
    auto full = parse_pr_text(text, kLabel);
    if (full || full.error().kind != split.error().kind ||
        full.error().message() != split.error().message()) {
      abort();
    }
    return 0;
  }
  if (!*split) return 0;
  auto quick = quick_read_pr((*split)->front_matter, kLabel);
  if (!quick) return 0;
  auto full = parse_pr_text(text, kLabel);
  if (!full) abort();  // the quick reader accepted what the full parse refuses
  if (!(full->record == quick->pr)) abort();
  if (full->schema_warning != quick->schema_warning) abort();
  return 0;
}
