// The quick summary reader against the store's read of summary.md: on any text, the quick
// reader either gives up or yields exactly the record and body that the UTF-8 check and the
// full parse give, with no warning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/record_files.h"
#include "core/text.h"
#include "workflow/ci_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto quick = quick_ci_run(text);
  if (!quick) return 0;
  if (!is_utf8(text)) abort();
  const auto full = parse_ci_run_text(text, "summary.md");
  if (!full) abort();  // the quick reader took what the full parse refuses
  if (!(full->record == quick->run) || full->body != quick->body) abort();
  if (full->schema_warning || !full->warnings.empty()) abort();
  return 0;
}
