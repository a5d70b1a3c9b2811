// The quick issue reader behind the gate the issue list uses, against the full parse: on any
// UTF-8 text, the gate either fails with the full parse's own error, or leaves the file to the
// full parse, or hands the front matter to the quick reader, which then either gives up or
// yields exactly the full parse's record, warnings and body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/quick_yaml.h"
#include "core/record_files.h"
#include "core/text.h"
#include "tracker/quick_issue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  constexpr std::string_view kLabel = "issue.md";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!is_utf8(in)) return 0;  // the list refuses such files before reading them
  std::string text = "---\n";
  text += in;
  if (text.back() != '\n') text += '\n';
  text += "---\nbody\n";
  auto split = quick_stand_in(text, kLabel);
  if (!split) {
    // A check the full parse makes first failed: its error is the full parse's own.
    auto full = parse_issue_text(text, kLabel);
    if (full || full.error().kind != split.error().kind ||
        full.error().message() != split.error().message()) {
      abort();
    }
    return 0;
  }
  if (!*split) return 0;
  auto quick = quick_read_issue((*split)->front_matter, kLabel);
  if (!quick) return 0;
  auto full = parse_issue_text(text, kLabel);
  if (!full) abort();  // the quick reader accepted what the full parse refuses
  if (!(full->record == quick->issue)) abort();
  if (full->warnings != quick->warnings) abort();
  if (full->schema_warning != quick->schema_warning) abort();
  if (full->body != (*split)->body) abort();
  return 0;
}
