// The YAML value layer's value: null, bool, integer, float, string, sequence, ordered mapping or
// tagged value, as parse_yaml_value (core/yaml_tree.h) builds it from one document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvo {

// An error of the value layer or of reading a record from a value: its whole display text.
struct YamlError {
  std::string message;
};

class YamlValue;
struct YamlEntry;
using YamlSequence = std::vector<YamlValue>;
// Entries in document order; keys are unique within one mapping.
using YamlMapping = std::vector<YamlEntry>;

// An integer from -2^63 to 2^64-1.
struct YamlInt {
  bool negative = false;
  uint64_t magnitude = 0;  // the absolute value; at most 2^63 when negative

  static YamlInt from_i64(int64_t v);
  static YamlInt from_u64(uint64_t v) { return YamlInt{false, v}; }
  bool fits_i64() const;
  int64_t as_i64() const;  // requires fits_i64()
  bool operator==(const YamlInt&) const = default;
};

// A node with a local tag ("!name") that the layer keeps; the tag text includes the "!".
struct YamlTagged {
  std::string tag;
  std::unique_ptr<YamlValue> value;

  YamlTagged();
  YamlTagged(std::string tag, YamlValue value);
  YamlTagged(const YamlTagged& other);
  YamlTagged(YamlTagged&&) noexcept = default;
  YamlTagged& operator=(const YamlTagged& other);
  YamlTagged& operator=(YamlTagged&&) noexcept = default;
  ~YamlTagged();
};

class YamlValue {
 public:
  // Numbered as the alternatives of the stored variant.
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

  YamlValue();  // null
  YamlValue(const YamlValue&);
  YamlValue(YamlValue&&) noexcept;
  YamlValue& operator=(const YamlValue&);
  YamlValue& operator=(YamlValue&&) noexcept;
  ~YamlValue();
  static YamlValue boolean(bool b);
  static YamlValue integer(YamlInt i);
  static YamlValue floating(double d);
  static YamlValue string(std::string s);
  static YamlValue sequence(YamlSequence items);
  static YamlValue mapping(YamlMapping entries);
  static YamlValue tagged(std::string tag, YamlValue value);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_sequence() const { return kind() == Kind::Sequence; }
  bool is_mapping() const { return kind() == Kind::Mapping; }
  bool is_tagged() const { return kind() == Kind::Tagged; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const YamlInt& as_int() const { return std::get<YamlInt>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const YamlSequence& as_sequence() const { return std::get<YamlSequence>(data_); }
  YamlSequence& as_sequence() { return std::get<YamlSequence>(data_); }
  const YamlMapping& as_mapping() const { return std::get<YamlMapping>(data_); }
  YamlMapping& as_mapping() { return std::get<YamlMapping>(data_); }
  const YamlTagged& as_tagged() const { return std::get<YamlTagged>(data_); }

  // The content under every tag (the value itself when it carries none).
  const YamlValue& untagged() const;

  // The value of a mapping's entry whose key is the string `key` (a tagged key does not
  // match); nullptr when this is no mapping or there is no such entry.
  const YamlValue* find(std::string_view key) const;

  // Key equality: same kind and content; integers and floats never equal each other, NaN
  // equals NaN, mappings compare as sets of entries.
  bool operator==(const YamlValue& other) const;

 private:
  std::variant<std::monostate, bool, YamlInt, double, std::string, YamlSequence, YamlMapping,
               YamlTagged>
      data_;
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
};

// Defined here, where a mapping's entries are complete.
inline YamlValue::YamlValue() = default;
inline YamlValue::YamlValue(const YamlValue&) = default;
inline YamlValue::YamlValue(YamlValue&&) noexcept = default;
inline YamlValue& YamlValue::operator=(const YamlValue&) = default;
inline YamlValue& YamlValue::operator=(YamlValue&&) noexcept = default;
inline YamlValue::~YamlValue() = default;

// A hash consistent with operator== (mapping entries combine order-independently).
size_t yaml_value_hash(const YamlValue& value);

}  // namespace kelvo
