// The quick issue reader behind the gate the issue list uses, against the full parse
// (quick_reader_check.h): the same record, warnings and body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/record_files.h"
#include "core/text.h"
#include "quick_reader_check.h"
#include "tracker/quick_issue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  constexpr std::string_view kLabel = "issue.md";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!is_utf8(in)) return 0;  // the list refuses such files before reading them
  check_quick_reader(
      in, kLabel, "body\n", [&](const std::string& text) { return parse_issue_text(text, kLabel); },
      [&](std::string_view front_matter) { return quick_read_issue(front_matter, kLabel); },
      [](const auto& full, const auto& quick, [[maybe_unused]] const auto& split) {
        return full.record == quick.issue && full.warnings == quick.warnings &&
               full.schema_warning == quick.schema_warning && full.body == split.body;
      });
  return 0;
}
