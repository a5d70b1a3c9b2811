// The YAML style of written front matter: libyaml's event emitter with fixed settings, and
// the choice of style for each text scalar so that every value reads back as the same text.
#pragma once

#include <yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace kelvo {

// Whether a plain scalar with this text would read back as null, a boolean, an integer or a
// float instead of as text (zero-led digit strings included).
bool plain_reads_as_other_type(std::string_view text);

// The style requested for a text scalar: a literal block for text with a line feed, single
// quotes for text that plain would read back as another type, else the emitter's choice.
yaml_scalar_style_t text_scalar_style(std::string_view text);

// Emits one block mapping (the front matter) key by key. The first failure is kept and
// every later call does nothing; finish() reports it.
class FrontMatterEmitter {
 public:
  FrontMatterEmitter();
  ~FrontMatterEmitter();
  FrontMatterEmitter(const FrontMatterEmitter&) = delete;
  FrontMatterEmitter& operator=(const FrontMatterEmitter&) = delete;

  void text(std::string_view key, std::string_view value);
  // An absent value is written as the plain scalar null.
  void optional_text(std::string_view key, const std::optional<std::string>& value);
  void list(std::string_view key, const std::vector<std::string>& values);
  void boolean(std::string_view key, bool value);

  // The YAML text, or the emitter's error message.
  Result<std::string, std::string> finish();

 private:
  void scalar(std::string_view text, yaml_scalar_style_t style);
  void emit(bool initialized);

  yaml_emitter_t emitter_;
  std::string out_;
  std::optional<std::string> error_;
  bool live_ = false;  // the emitter is initialised and not yet deleted
};

// "---\n", the YAML text (with a final line feed made sure of), "---\n", then the body.
std::string entity_file_text(std::string_view yaml, std::string_view body);

}  // namespace kelvo
