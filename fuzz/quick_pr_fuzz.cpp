// The quick pull-request reader behind the gate the pull-request store uses, against the full
// parse (quick_reader_check.h): the same record and older-schema warning.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/record_files.h"
#include "core/text.h"
#include "quick_reader_check.h"
#include "workflow/quick_pr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  constexpr std::string_view kLabel = "pr.md";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!is_utf8(in)) return 0;  // the store refuses such files before reading them
  check_quick_reader(
      in, kLabel, "body\n", [&](const std::string& text) { return parse_pr_text(text, kLabel); },
      [&](std::string_view front_matter) { return quick_read_pr(front_matter, kLabel); },
      [](const auto& full, const auto& quick, [[maybe_unused]] const auto& split) {
        return full.record == quick.pr && full.schema_warning == quick.schema_warning;
      });
  return 0;
}
