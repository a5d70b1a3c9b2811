// The quick release reader behind the gate the release list uses, against the full parse
// (quick_reader_check.h): the same record, from a file the full parse reads without a warning.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/record_files.h"
#include "core/text.h"
#include "quick_reader_check.h"
#include "workflow/quick_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  constexpr std::string_view kLabel = "v1.md";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!is_utf8(in)) return 0;  // the list passes such files over before reading them
  check_quick_reader(
      in, kLabel, "notes\n",
      [&](const std::string& text) { return parse_release_text(text, kLabel); },
      [&](std::string_view front_matter) { return quick_read_release(front_matter, kLabel); },
      [](const auto& full, const auto& quick, [[maybe_unused]] const auto& split) {
        return full.record == quick && full.warnings.empty() && !full.schema_warning;
      });
  return 0;
}
