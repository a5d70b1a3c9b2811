// The quick issue reader against the full parse: on any front matter that passes the
// pre-parse caps, the quick reader either gives up or yields exactly the full parse's
// record and warnings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tracker/quick_issue.h"
#include "core/entity.h"
#include "core/record_files.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!is_utf8(in)) return 0;  // the list refuses such files before reading them
  std::string text = "---\n";
  text += in;
  if (text.back() != '\n') text += '\n';
  text += "---\nbody\n";
  auto split = split_front_matter("issue.md", text);
  if (!split) return 0;
  if (!check_indent_depth(split->front_matter, "issue.md")) return 0;
  if (!check_flow_and_alias_caps(split->front_matter, "issue.md")) return 0;
  auto quick = quick_read_issue(split->front_matter, "issue.md");
  if (!quick) return 0;
  auto full = parse_issue_text(text, "issue.md");
  if (!full) abort();  // the quick reader accepted what the full parse refuses
  if (!(full->record == quick->issue)) abort();
  if (full->warnings != quick->warnings) abort();
  if (full->schema_warning != quick->schema_warning) abort();
  if (full->body != split->body) abort();
  return 0;
}
