// The quick task reader behind the gate the task commands use, against the full parse
// (quick_reader_check.h): the same record, warnings and body. Invalid UTF-8 included, which the
// commands refuse before: the gate and the reader must give up on it by themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/entity.h"
#include "core/record_files.h"
#include "quick_reader_check.h"
#include "tracker/quick_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo;
  constexpr std::string_view kLabel = "t.md";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_quick_reader(
      in, kLabel, "body\n",
      [&](const std::string& text) { return parse_entity_text<Task>(text, kLabel, kTaskFileKeys); },
      [&](std::string_view front_matter) { return quick_read_task(front_matter, kLabel); },
      [](const auto& full, const auto& quick, [[maybe_unused]] const auto& split) {
        return full.record == quick.task && full.warnings == quick.warnings &&
               full.schema_warning == quick.schema_warning && full.body == split.body;
      });
  return 0;
}
