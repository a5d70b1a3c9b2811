// The quick task reader against the full parse: on any front matter that passes the
// pre-parse caps, the quick reader either gives up or yields exactly the full parse's
// record and warnings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/entity.h"
#include "tracker/quick_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text = "---\n";
  text += in;
  if (text.back() != '\n') text += '\n';
  text += "---\nbody\n";
  auto split = split_front_matter("t.md", text);
  if (!split) return 0;
  if (!check_indent_depth(split->front_matter, "t.md")) return 0;
  if (!check_flow_and_alias_caps(split->front_matter, "t.md")) return 0;
  // Invalid UTF-8 included: the reader gives up on it by itself.
  auto quick = quick_read_task(split->front_matter, "t.md");
  if (!quick) return 0;
  auto full = parse_entity_text<Task>(text, "t.md", kTaskFileKeys);
  if (!full) abort();  // the quick reader accepted what the full parse refuses
  if (!(full->record == quick->task)) abort();
  if (full->warnings != quick->warnings) abort();
  if (full->schema_warning != quick->schema_warning) abort();
  if (full->body != split->body) abort();
  return 0;
}
