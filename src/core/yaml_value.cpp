// The value type of the YAML value layer: construction, queries, and key equality with a hash
// that agrees with it.
#include "core/yaml_value.h"

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

namespace kelvo {

YamlInt YamlInt::from_i64(int64_t v) {
  if (v >= 0) return YamlInt{false, static_cast<uint64_t>(v)};
  return YamlInt{true, static_cast<uint64_t>(0) - static_cast<uint64_t>(v)};
}

bool YamlInt::fits_i64() const {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return negative ? magnitude <= kMax + 1 : magnitude <= kMax;
}

int64_t YamlInt::as_i64() const {
  if (!negative) return static_cast<int64_t>(magnitude);
  if (magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return std::numeric_limits<int64_t>::min();
  }
  return -static_cast<int64_t>(magnitude);
}

YamlTagged::YamlTagged() : value(std::make_unique<YamlValue>()) {}
YamlTagged::YamlTagged(std::string t, YamlValue v)
    : tag(std::move(t)), value(std::make_unique<YamlValue>(std::move(v))) {}
YamlTagged::YamlTagged(const YamlTagged& other)
    : tag(other.tag), value(std::make_unique<YamlValue>(*other.value)) {}
YamlTagged& YamlTagged::operator=(const YamlTagged& other) {
  if (this != &other) {
    tag = other.tag;
    value = std::make_unique<YamlValue>(*other.value);
  }
  return *this;
}
YamlTagged::~YamlTagged() = default;

YamlValue YamlValue::boolean(bool b) {
  YamlValue v;
  v.data_.emplace<bool>(b);
  return v;
}
YamlValue YamlValue::integer(YamlInt i) {
  if (i.magnitude == 0) i.negative = false;
  YamlValue v;
  v.data_.emplace<YamlInt>(i);
  return v;
}
YamlValue YamlValue::floating(double d) {
  YamlValue v;
  v.data_.emplace<double>(d);
  return v;
}
YamlValue YamlValue::string(std::string s) {
  YamlValue v;
  v.data_.emplace<std::string>(std::move(s));
  return v;
}
YamlValue YamlValue::sequence(YamlSequence items) {
  YamlValue v;
  v.data_.emplace<YamlSequence>(std::move(items));
  return v;
}
YamlValue YamlValue::mapping(YamlMapping entries) {
  YamlValue v;
  v.data_.emplace<YamlMapping>(std::move(entries));
  return v;
}
YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
  YamlValue v;
  v.data_.emplace<YamlTagged>(std::move(tag), std::move(value));
  return v;
}

const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (v->is_tagged()) v = v->as_tagged().value.get();
  return *v;
}

const YamlValue* YamlValue::find(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (const YamlEntry& e : as_mapping()) {
    if (e.key.is_string() && e.key.as_string() == key) return &e.value;
  }
  return nullptr;
}

namespace {

// Keys are unique within a mapping, so equal mappings hold the same entries in any order. The
// common case, the same order, is checked in one pass; the rest through a hash index.
bool mappings_equal(const YamlMapping& a, const YamlMapping& b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  while (i < a.size() && a[i].key == b[i].key) {
    if (!(a[i].value == b[i].value)) return false;
    ++i;
  }
  if (i == a.size()) return true;
  std::unordered_multimap<size_t, size_t> index;
  for (size_t k = i; k < b.size(); ++k) index.emplace(yaml_value_hash(b[k].key), k);
  for (size_t k = i; k < a.size(); ++k) {
    auto [lo, hi] = index.equal_range(yaml_value_hash(a[k].key));
    auto it = lo;
    while (it != hi && !(b[it->second].key == a[k].key)) ++it;
    if (it == hi || !(b[it->second].value == a[k].value)) return false;
  }
  return true;
}

}  // namespace

bool YamlValue::operator==(const YamlValue& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return as_bool() == o.as_bool();
    case Kind::Int:
      return as_int() == o.as_int();
    case Kind::Float: {
      double a = as_float(), b = o.as_float();
      return a == b || (std::isnan(a) && std::isnan(b));
    }
    case Kind::String:
      return as_string() == o.as_string();
    case Kind::Sequence:
      return as_sequence() == o.as_sequence();
    case Kind::Mapping:
      return mappings_equal(as_mapping(), o.as_mapping());
    case Kind::Tagged:
      return as_tagged().tag == o.as_tagged().tag && *as_tagged().value == *o.as_tagged().value;
  }
  return false;
}

size_t yaml_value_hash(const YamlValue& v) {
  constexpr size_t kMix = 0x9e3779b97f4a7c15ULL;
  size_t h = static_cast<size_t>(v.kind()) * kMix;
  auto combine = [&](size_t x) { h ^= x + kMix + (h << 6) + (h >> 2); };
  switch (v.kind()) {
    case YamlValue::Kind::Null:
      break;
    case YamlValue::Kind::Bool:
      combine(v.as_bool());
      break;
    case YamlValue::Kind::Int:
      combine(v.as_int().magnitude);
      combine(v.as_int().negative);
      break;
    case YamlValue::Kind::Float: {
      double d = v.as_float();
      if (std::isnan(d)) {
        combine(1);
      } else if (d != 0.0) {  // 0.0 and -0.0 are equal
        combine(std::hash<double>{}(d));
      }
      break;
    }
    case YamlValue::Kind::String:
      combine(std::hash<std::string_view>{}(v.as_string()));
      break;
    case YamlValue::Kind::Sequence:
      for (const YamlValue& x : v.as_sequence()) combine(yaml_value_hash(x));
      break;
    case YamlValue::Kind::Mapping: {
      size_t sum = 0;
      for (const YamlEntry& e : v.as_mapping()) {
        sum += yaml_value_hash(e.key) * 31 + yaml_value_hash(e.value);
      }
      combine(sum);
      break;
    }
    case YamlValue::Kind::Tagged:
      combine(std::hash<std::string_view>{}(v.as_tagged().tag));
      combine(yaml_value_hash(*v.as_tagged().value));
      break;
  }
  return h;
}

}  // namespace kelvo
