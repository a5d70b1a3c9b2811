// Front matter through libyaml's emitter: UTF-8, unicode output, unlimited width, indent 2,
// LF line breaks, implicit document start and end.
#include "core/front_matter_writer.h"

#include <cmath>

#include "sys/c_number.h"

namespace kelvo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of_base(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16  ? is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')
              : base == 8 ? c >= '0' && c <= '7'
              : base == 2 ? c == '0' || c == '1'
                          : is_digit(c);
    if (!ok) return false;
  }
  return true;
}

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_bool_word(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool is_integer_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x') return all_of_base(s.substr(2), 16);
    if (s[1] == 'o') return all_of_base(s.substr(2), 8);
    if (s[1] == 'b') return all_of_base(s.substr(2), 2);
  }
  return all_of_base(s, 10);
}

bool is_float_text(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" ||
      s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  // [+-]? (digits ("." digits?)? | "." digits) ([eE] [+-]? digits)?, with a fraction or an
  // exponent, and a finite value.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  bool dot = false, exponent = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size() || (!dot && !exponent)) return false;
  const std::string copy(s);
  return std::isfinite(strtod_c_locale(copy.c_str()));
}

bool is_zero_led_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s.size() >= 2 && s[0] == '0' && all_of_base(s.substr(1), 10);
}

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* yaml_chars(std::string_view s) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data()));
}

}  // namespace

bool plain_reads_as_other_type(std::string_view text) {
  return is_null_word(text) || is_bool_word(text) || is_integer_text(text) || is_float_text(text) ||
         is_zero_led_digits(text);
}

yaml_scalar_style_t text_scalar_style(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return YAML_LITERAL_SCALAR_STYLE;
  if (plain_reads_as_other_type(text)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  return YAML_ANY_SCALAR_STYLE;
}

FrontMatterEmitter::FrontMatterEmitter() {
  if (!yaml_emitter_initialize(&emitter_)) {
    error_ = "out of memory";
    return;
  }
  live_ = true;
  yaml_emitter_set_output(&emitter_, append_output, &out_);
  yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
  yaml_emitter_set_unicode(&emitter_, 1);
  yaml_emitter_set_width(&emitter_, -1);
  yaml_emitter_set_indent(&emitter_, 2);
  yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  yaml_event_t event;
  emit(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) &&
       yaml_emitter_emit(&emitter_, &event));
  emit(!error_ && yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1) &&
       yaml_emitter_emit(&emitter_, &event));
  emit(!error_ &&
       yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE) &&
       yaml_emitter_emit(&emitter_, &event));
}

FrontMatterEmitter::~FrontMatterEmitter() {
  if (live_) yaml_emitter_delete(&emitter_);
}

// Records a failure of the step just tried (an event that could not be built or emitted).
void FrontMatterEmitter::emit(bool ok) {
  if (ok || error_) return;
  if (emitter_.problem != nullptr) {
    error_ = emitter_.problem;
  } else if (emitter_.error == YAML_MEMORY_ERROR) {
    error_ = "out of memory";
  } else {
    error_ = "invalid UTF-8 in a scalar";
  }
}

void FrontMatterEmitter::scalar(std::string_view text, yaml_scalar_style_t style) {
  if (!live_ || error_) return;
  yaml_event_t event;
  emit(yaml_scalar_event_initialize(&event, nullptr, nullptr, yaml_chars(text),
                                    static_cast<int>(text.size()), 1, 1, style) &&
       yaml_emitter_emit(&emitter_, &event));
}

void FrontMatterEmitter::text(std::string_view key, std::string_view value) {
  scalar(key, text_scalar_style(key));
  scalar(value, text_scalar_style(value));
}

void FrontMatterEmitter::optional_text(std::string_view key,
                                       const std::optional<std::string>& value) {
  if (value) {
    text(key, *value);
  } else {
    scalar(key, text_scalar_style(key));
    scalar("null", YAML_PLAIN_SCALAR_STYLE);
  }
}

void FrontMatterEmitter::list(std::string_view key, const std::vector<std::string>& values) {
  scalar(key, text_scalar_style(key));
  if (!live_ || error_) return;
  yaml_event_t event;
  emit(yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                            YAML_BLOCK_SEQUENCE_STYLE) &&
       yaml_emitter_emit(&emitter_, &event));
  for (const auto& v : values) scalar(v, text_scalar_style(v));
  if (error_) return;
  emit(yaml_sequence_end_event_initialize(&event) && yaml_emitter_emit(&emitter_, &event));
}

void FrontMatterEmitter::boolean(std::string_view key, bool value) {
  scalar(key, text_scalar_style(key));
  scalar(value ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
}

Result<std::string, std::string> FrontMatterEmitter::finish() {
  if (live_) {
    if (!error_) {
      yaml_event_t event;
      emit(yaml_mapping_end_event_initialize(&event) && yaml_emitter_emit(&emitter_, &event));
      emit(!error_ && yaml_document_end_event_initialize(&event, 1) &&
           yaml_emitter_emit(&emitter_, &event));
      emit(!error_ && yaml_stream_end_event_initialize(&event) &&
           yaml_emitter_emit(&emitter_, &event));
      emit(!error_ && yaml_emitter_flush(&emitter_));
    }
    yaml_emitter_delete(&emitter_);
    live_ = false;
  }
  if (error_) return make_err(*error_);
  return out_;
}

std::string entity_file_text(std::string_view yaml, std::string_view body) {
  std::string out;
  out.reserve(yaml.size() + body.size() + 9);
  out += "---\n";
  out += yaml;
  if (yaml.empty() || yaml.back() != '\n') out += '\n';
  out += "---\n";
  out += body;
  return out;
}

}  // namespace kelvo
