// The quick task reader behind the gate the task commands use, against the full parse: on any
// text, the gate either fails with the full parse's own error, or leaves the file to the full
// parse, or hands the front matter to the quick reader, which then either gives up or yields
// exactly the full parse's record, warnings and body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/entity.h"
#include "core/quick_yaml.h"
#include "tracker/quick_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  constexpr std::string_view kLabel = "t.md";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text = "---\n";
  text += in;
  if (text.back() != '\n') text += '\n';
  text += "---\nbody\n";
  // Invalid UTF-8 included, which the commands refuse before: the gate and the reader must
  // give up on it by themselves.
  auto split = quick_stand_in(text, kLabel);
  if (!split) {
    // A check the full parse makes first failed: its error is the full parse's own.
    auto full = parse_entity_text<Task>(text, kLabel, kTaskFileKeys);
    if (full || full.error().kind != split.error().kind ||
        full.error().message() != split.error().message()) {
      abort();
    }
    return 0;
  }
  if (!*split) return 0;
  auto quick = quick_read_task((*split)->front_matter, kLabel);
  if (!quick) return 0;
  auto full = parse_entity_text<Task>(text, kLabel, kTaskFileKeys);
  if (!full) abort();  // the quick reader accepted what the full parse refuses
  if (!(full->record == quick->task)) abort();
  if (full->warnings != quick->warnings) abort();
  if (full->schema_warning != quick->schema_warning) abort();
  if (full->body != (*split)->body) abort();
  return 0;
}
