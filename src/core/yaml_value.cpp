// The YAML value layer over libyaml's event parser. The parse runs in two passes: libyaml's
// events are recorded into a compact log (resolving scalars, anchors and nesting once), then the
// value tree is built from the log, an alias being expanded by rebuilding its anchored node
// from the log, within a node budget so that nested aliases cannot blow up.
#include "core/yaml_value.h"

#include <locale.h>
#include <yaml.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/text.h"

namespace kelvo {

// ---------------------------------------------------------------------------------------------
// Values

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

size_t hash_value(const YamlValue& v);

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
  for (size_t k = i; k < b.size(); ++k) index.emplace(hash_value(b[k].key), k);
  for (size_t k = i; k < a.size(); ++k) {
    auto [lo, hi] = index.equal_range(hash_value(a[k].key));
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

namespace {

// A hash consistent with operator== (mapping entries combine order-independently).
size_t hash_value(const YamlValue& v) {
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
      for (const YamlValue& x : v.as_sequence()) combine(hash_value(x));
      break;
    case YamlValue::Kind::Mapping: {
      size_t sum = 0;
      for (const YamlEntry& e : v.as_mapping()) {
        sum += hash_value(e.key) * 31 + hash_value(e.value);
      }
      combine(sum);
      break;
    }
    case YamlValue::Kind::Tagged:
      combine(std::hash<std::string_view>{}(v.as_tagged().tag));
      combine(hash_value(*v.as_tagged().value));
      break;
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Texts of values

bool rust_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return false;
  }
  return true;
}

// A string shown in double quotes with its special characters escaped.
std::string quoted_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = next_codepoint(s, i);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (rust_printable(c)) {
          out.append(s.substr(start, i - start));
        } else {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        }
    }
  }
  out += '"';
  return out;
}

std::string int_text(const YamlInt& i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i.magnitude);
  std::string out;
  if (i.negative) out += '-';
  out.append(buf, r.ptr);
  return out;
}

// Shortest round-trip decimal without exponent, always with a decimal point.
std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Shortest round-trip text: plain decimal for moderate exponents, else d.ddde<exp>.
std::string float_number_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.digits * 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string yaml_number_text(const YamlValue& number) {
  if (number.is_int()) return int_text(number.as_int());
  return float_number_text(number.as_float());
}

std::string yaml_unexpected(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return "unit value";
    case YamlValue::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case YamlValue::Kind::Int:
      return "integer `" + int_text(value.as_int()) + "`";
    case YamlValue::Kind::Float:
      return "floating point `" + float_display(value.as_float()) + "`";
    case YamlValue::Kind::String:
      return "string " + quoted_debug(value.as_string());
    case YamlValue::Kind::Sequence:
      return "sequence";
    case YamlValue::Kind::Mapping:
      return "map";
    case YamlValue::Kind::Tagged:
      return "enum";
  }
  return "value";
}

YamlError yaml_invalid_type(const YamlValue& value, std::string_view expected) {
  std::string m = "invalid type: " + yaml_unexpected(value) + ", expected ";
  m += expected;
  return YamlError{std::move(m)};
}

YamlError yaml_invalid_value(const YamlValue& value, std::string_view expected) {
  std::string m = "invalid value: " + yaml_unexpected(value) + ", expected ";
  m += expected;
  return YamlError{std::move(m)};
}

// ---------------------------------------------------------------------------------------------
// Plain scalar resolution

namespace {

struct Scalar {
  YamlValue::Kind kind = YamlValue::Kind::String;
  bool flag = false;  // the boolean, or the sign of an integer
  uint64_t u = 0;     // an integer's magnitude
  double d = 0;
};

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Unsigned digits in a radix, no sign, no separators, without overflow.
std::optional<uint64_t> parse_digits(std::string_view s, int radix) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(radix)) {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  return v;
}

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

// "0" followed by further digits (after an optional sign) reads as text, not as a number.
bool zero_led_digits(std::string_view s) {
  if (starts_with_sign(s)) s.remove_prefix(1);
  if (s.size() < 2 || s[0] != '0') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> parse_nonnegative(std::string_view s) {
  std::string_view un = s;
  if (!un.empty() && un[0] == '+') {
    un.remove_prefix(1);
    if (starts_with_sign(un)) return std::nullopt;
  }
  static constexpr std::pair<std::string_view, int> kPrefixes[] = {
      {"0x", 16}, {"0o", 8}, {"0b", 2}};
  for (auto [prefix, radix] : kPrefixes) {
    if (un.starts_with(prefix)) {
      if (auto v = parse_digits(un.substr(2), radix)) return v;
    }
  }
  if (starts_with_sign(un) || zero_led_digits(s)) return std::nullopt;
  return parse_digits(un, 10);
}

// A negative integer's magnitude (at most 2^63; zero for "-0").
std::optional<uint64_t> parse_negative(std::string_view s) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  if (s.empty() || s[0] != '-') return std::nullopt;
  static constexpr std::pair<std::string_view, int> kPrefixes[] = {
      {"-0x", 16}, {"-0o", 8}, {"-0b", 2}};
  for (auto [prefix, radix] : kPrefixes) {
    if (s.starts_with(prefix)) {
      auto v = parse_digits(s.substr(3), radix);
      if (v && *v <= kLimit) return v;
    }
  }
  if (zero_led_digits(s)) return std::nullopt;
  auto v = parse_digits(s.substr(1), 10);
  if (v && *v <= kLimit) return v;
  return std::nullopt;
}

// Decimal float text: digits with an optional point (at least one digit), optional exponent.
bool float_syntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

std::optional<double> parse_float(std::string_view s) {
  std::string_view un = s;
  if (!un.empty() && un[0] == '+') {
    un.remove_prefix(1);
    if (starts_with_sign(un)) return std::nullopt;
  }
  if (is_one_of(un, {".inf", ".Inf", ".INF"})) return std::numeric_limits<double>::infinity();
  if (is_one_of(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!float_syntax(un)) return std::nullopt;
  std::string copy(un);
  double d = strtod_l(copy.c_str(), nullptr, c_locale());
  if (!std::isfinite(d)) return std::nullopt;  // overflow reads as text
  return d;
}

Scalar classify_plain(std::string_view s) {
  Scalar r;
  if (s.empty() || is_one_of(s, {"~", "null", "Null", "NULL"})) {
    r.kind = YamlValue::Kind::Null;
    return r;
  }
  if (is_one_of(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
    r.kind = YamlValue::Kind::Bool;
    r.flag = s[0] == 't' || s[0] == 'T';
    return r;
  }
  // Only texts that start like a number can be one.
  char c0 = s[0];
  if (!((c0 >= '0' && c0 <= '9') || c0 == '+' || c0 == '-' || c0 == '.')) return r;
  if (auto u = parse_nonnegative(s)) {
    r.kind = YamlValue::Kind::Int;
    r.u = *u;
    return r;
  }
  if (auto n = parse_negative(s)) {
    r.kind = YamlValue::Kind::Int;
    r.u = *n;
    r.flag = *n != 0;
    return r;
  }
  if (!zero_led_digits(s)) {
    if (auto d = parse_float(s)) {
      r.kind = YamlValue::Kind::Float;
      r.d = *d;
      return r;
    }
  }
  return r;
}

}  // namespace

YamlValue resolve_plain_scalar(std::string_view text) {
  Scalar s = classify_plain(text);
  switch (s.kind) {
    case YamlValue::Kind::Null:
      return YamlValue();
    case YamlValue::Kind::Bool:
      return YamlValue::boolean(s.flag);
    case YamlValue::Kind::Int:
      return YamlValue::integer(YamlInt{s.flag, s.u});
    case YamlValue::Kind::Float:
      return YamlValue::floating(s.d);
    default:
      return YamlValue::string(std::string(text));
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

constexpr size_t kAliasNodeFloor = 10000;
constexpr size_t kAliasNodeFactor = 4;

enum class EvKind : uint8_t { Scalar, SeqStart, SeqEnd, MapStart, MapEnd, Alias };

// One recorded event. Texts live in the log's arena.
struct Ev {
  EvKind kind;
  YamlValue::Kind scalar_kind = YamlValue::Kind::String;
  bool flag = false;
  uint32_t text_off = 0, text_len = 0;
  uint32_t tag_off = 0, tag_len = 0;  // a kept local tag; none when tag_len is 0
  uint32_t link = 0;  // collection start: number of child nodes; alias: the anchored event
  uint32_t line = 0, column = 0;  // 1-based
  uint64_t u = 0;
  double d = 0;
};

std::string at_position(size_t line, size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

struct Anchor {
  uint32_t start;
  bool complete;
};

class EventRecorder {
 public:
  explicit EventRecorder(std::string_view text) : text_(text) {}

  std::optional<YamlError> run();

  std::vector<Ev> events;
  std::string arena;

 private:
  struct Open {
    uint32_t start;
    std::string anchor;  // empty when the node has none
  };

  std::optional<YamlError> fail_at(std::string message, const yaml_mark_t& mark) {
    return YamlError{message + at_position(mark.line + 1, mark.column + 1)};
  }
  std::optional<YamlError> parser_error(const yaml_parser_t& p);
  uint32_t store(const unsigned char* s, size_t n) {
    uint32_t off = static_cast<uint32_t>(arena.size());
    arena.append(reinterpret_cast<const char*>(s), n);
    return off;
  }
  // A node begins at the current level: count it as a child of the open collection.
  void child() {
    if (!open_.empty()) ++events[open_.back().start].link;
  }
  void define_anchor(const yaml_char_t* anchor, uint32_t start, bool complete) {
    if (anchor == nullptr) return;
    anchors_[reinterpret_cast<const char*>(anchor)] = Anchor{start, complete};
  }
  std::optional<YamlError> scalar(const yaml_event_t& e);
  std::optional<YamlError> start(const yaml_event_t& e, EvKind kind, const yaml_char_t* tag,
                                 const yaml_char_t* anchor);
  std::optional<YamlError> alias(const yaml_event_t& e);
  void end(EvKind kind);

  std::string_view text_;
  std::vector<Open> open_;
  std::unordered_map<std::string, Anchor> anchors_;
};

std::optional<YamlError> EventRecorder::parser_error(const yaml_parser_t& p) {
  std::string problem = p.problem != nullptr ? p.problem : "libyaml parser failed";
  if (p.error == YAML_MEMORY_ERROR) return YamlError{"out of memory"};
  if (p.error != YAML_READER_ERROR) return fail_at(std::move(problem), p.problem_mark);
  // Reader errors carry a byte offset; count lines and characters as the scanner does.
  size_t line = 1, column = 1, i = 0;
  size_t end = std::min(p.problem_offset, text_.size());
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '\r' && i + 1 < end && text_[i + 1] == '\n') {
      i += 2;
      ++line;
      column = 1;
      continue;
    }
    size_t j = i;
    char32_t cp = next_codepoint(text_, j);
    i = j;
    if (cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return YamlError{problem + at_position(line, column)};
}

std::optional<YamlError> EventRecorder::scalar(const yaml_event_t& e) {
  child();
  const auto& s = e.data.scalar;
  std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
  std::string_view tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
  bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
  Ev ev{EvKind::Scalar};
  ev.line = static_cast<uint32_t>(e.start_mark.line + 1);
  ev.column = static_cast<uint32_t>(e.start_mark.column + 1);
  Scalar r;  // a string unless resolved otherwise
  if (tag.empty()) {
    if (plain) r = classify_plain(value);
  } else if (tag.size() > 1 && tag[0] == '!') {
    if (plain) r = classify_plain(value);
    ev.tag_off = store(s.tag, tag.size());
    ev.tag_len = static_cast<uint32_t>(tag.size());
  } else if (tag.starts_with(kCoreTag)) {
    std::string_view core = tag.substr(kCoreTag.size());
    Scalar c = classify_plain(value);
    YamlValue shown = YamlValue::string(std::string(value));
    if (core == "int") {
      if (c.kind != YamlValue::Kind::Int)
        return fail_at(yaml_invalid_value(shown, "an integer").message, e.start_mark);
      r = c;
    } else if (core == "float") {
      if (c.kind == YamlValue::Kind::Int) {
        c.kind = YamlValue::Kind::Float;
        c.d = c.flag ? -static_cast<double>(c.u) : static_cast<double>(c.u);
      }
      if (c.kind != YamlValue::Kind::Float)
        return fail_at(yaml_invalid_value(shown, "a float").message, e.start_mark);
      r = c;
    } else if (core == "bool") {
      if (c.kind != YamlValue::Kind::Bool)
        return fail_at(yaml_invalid_value(shown, "a boolean").message, e.start_mark);
      r = c;
    } else if (core == "null") {
      if (c.kind != YamlValue::Kind::Null)
        return fail_at(yaml_invalid_value(shown, "null").message, e.start_mark);
      r = c;
    }
  }
  ev.scalar_kind = r.kind;
  ev.flag = r.flag;
  ev.u = r.u;
  ev.d = r.d;
  if (r.kind == YamlValue::Kind::String) {
    ev.text_off = store(s.value, s.length);
    ev.text_len = static_cast<uint32_t>(s.length);
  }
  uint32_t index = static_cast<uint32_t>(events.size());
  events.push_back(ev);
  define_anchor(s.anchor, index, true);
  return std::nullopt;
}

std::optional<YamlError> EventRecorder::start(const yaml_event_t& e, EvKind kind,
                                              const yaml_char_t* tag_c, const yaml_char_t* anchor) {
  child();
  if (open_.size() >= kYamlNestingLimit) return fail_at("recursion limit exceeded", e.start_mark);
  Ev ev{kind};
  ev.line = static_cast<uint32_t>(e.start_mark.line + 1);
  ev.column = static_cast<uint32_t>(e.start_mark.column + 1);
  std::string_view tag = tag_c != nullptr ? reinterpret_cast<const char*>(tag_c) : "";
  if (tag.size() > 1 && tag[0] == '!') {
    ev.tag_off = store(tag_c, tag.size());
    ev.tag_len = static_cast<uint32_t>(tag.size());
  }
  uint32_t index = static_cast<uint32_t>(events.size());
  events.push_back(ev);
  Open o{index, {}};
  if (anchor != nullptr) {
    o.anchor = reinterpret_cast<const char*>(anchor);
    define_anchor(anchor, index, false);
  }
  open_.push_back(std::move(o));
  return std::nullopt;
}

void EventRecorder::end(EvKind kind) {
  events.push_back(Ev{kind});
  if (open_.empty()) return;
  Open& o = open_.back();
  if (!o.anchor.empty()) {
    auto it = anchors_.find(o.anchor);
    // A later node may have taken the name meanwhile; then this one is no longer reachable.
    if (it != anchors_.end() && it->second.start == o.start) it->second.complete = true;
  }
  open_.pop_back();
}

std::optional<YamlError> EventRecorder::alias(const yaml_event_t& e) {
  child();
  const char* name = reinterpret_cast<const char*>(e.data.alias.anchor);
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return fail_at("unknown anchor", e.start_mark);
  if (!it->second.complete) return fail_at("recursive alias", e.start_mark);
  Ev ev{EvKind::Alias};
  ev.link = it->second.start;
  ev.line = static_cast<uint32_t>(e.start_mark.line + 1);
  ev.column = static_cast<uint32_t>(e.start_mark.column + 1);
  events.push_back(ev);
  return std::nullopt;
}

struct ParserHandle {
  yaml_parser_t p;
  ParserHandle() { yaml_parser_initialize(&p); }
  ~ParserHandle() { yaml_parser_delete(&p); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t e;
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

std::optional<YamlError> EventRecorder::run() {
  ParserHandle parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()),
                               text_.size());
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
  int documents = 0;
  EventHandle ev;
  for (;;) {
    ev.reset();
    if (!yaml_parser_parse(&parser.p, &ev.e)) return parser_error(parser.p);
    ev.live = true;
    const yaml_event_t& e = ev.e;
    std::optional<YamlError> err;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        if (documents == 0) return YamlError{"EOF while parsing a value"};
        return std::nullopt;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) {
          return YamlError{
              "deserializing from YAML containing more than one document is not supported"};
        }
        break;
      case YAML_SCALAR_EVENT:
        err = scalar(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        err = start(e, EvKind::SeqStart, e.data.sequence_start.tag, e.data.sequence_start.anchor);
        break;
      case YAML_SEQUENCE_END_EVENT:
        end(EvKind::SeqEnd);
        break;
      case YAML_MAPPING_START_EVENT:
        err = start(e, EvKind::MapStart, e.data.mapping_start.tag, e.data.mapping_start.anchor);
        break;
      case YAML_MAPPING_END_EVENT:
        end(EvKind::MapEnd);
        break;
      case YAML_ALIAS_EVENT:
        err = alias(e);
        break;
      default:
        break;
    }
    if (err) return err;
  }
}

// The key of a duplicate entry as the error shows it.
std::string duplicate_key_text(const YamlValue& key) {
  switch (key.kind()) {
    case YamlValue::Kind::Null:
      return "duplicate entry with null key";
    case YamlValue::Kind::Bool:
      return key.as_bool() ? "duplicate entry with key `true`" : "duplicate entry with key `false`";
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
      return "duplicate entry with key " + yaml_number_text(key);
    case YamlValue::Kind::String:
      return "duplicate entry with key " + quoted_debug(key.as_string());
    default:
      return "duplicate entry in YAML map";
  }
}

// Builds values from the recorded events.
class TreeBuilder {
 public:
  TreeBuilder(const std::vector<Ev>& events, const std::string& arena)
      : ev_(events), arena_(arena), budget_(kAliasNodeFloor + kAliasNodeFactor * events.size()) {}

  YamlValue node(size_t& i, size_t depth);
  std::optional<YamlError> error;

 private:
  // Inside an expansion the error points at the alias that the document holds.
  YamlValue fail(std::string message, const Ev& at) {
    const Ev& shown = expanding_alias_ != nullptr ? *expanding_alias_ : at;
    if (!error) error = YamlError{message + at_position(shown.line, shown.column)};
    return YamlValue();
  }
  YamlValue with_tag(const Ev& e, YamlValue v) {
    if (e.tag_len == 0) return v;
    return YamlValue::tagged(arena_.substr(e.tag_off, e.tag_len), std::move(v));
  }
  YamlValue mapping(size_t& i, size_t depth, const Ev& start);

  const std::vector<Ev>& ev_;
  const std::string& arena_;
  size_t budget_;
  size_t expanded_ = 0;
  int expanding_ = 0;
  const Ev* expanding_alias_ = nullptr;
};

YamlValue TreeBuilder::node(size_t& i, size_t depth) {
  const Ev& e = ev_[i++];
  if (expanding_ > 0 && ++expanded_ > budget_) {
    return fail("aliases expand to too many nodes", e);
  }
  switch (e.kind) {
    case EvKind::Scalar:
      switch (e.scalar_kind) {
        case YamlValue::Kind::Null:
          return with_tag(e, YamlValue());
        case YamlValue::Kind::Bool:
          return with_tag(e, YamlValue::boolean(e.flag));
        case YamlValue::Kind::Int:
          return with_tag(e, YamlValue::integer(YamlInt{e.flag, e.u}));
        case YamlValue::Kind::Float:
          return with_tag(e, YamlValue::floating(e.d));
        default:
          return with_tag(e, YamlValue::string(arena_.substr(e.text_off, e.text_len)));
      }
    case EvKind::SeqStart: {
      if (depth >= kYamlNestingLimit) return fail("recursion limit exceeded", e);
      YamlSequence items;
      items.reserve(e.link);
      while (ev_[i].kind != EvKind::SeqEnd) {
        items.push_back(node(i, depth + 1));
        if (error) return YamlValue();
      }
      ++i;
      return with_tag(e, YamlValue::sequence(std::move(items)));
    }
    case EvKind::MapStart:
      if (depth >= kYamlNestingLimit) return fail("recursion limit exceeded", e);
      return mapping(i, depth, e);
    case EvKind::Alias: {
      const Ev* outer = expanding_alias_;
      if (expanding_ == 0) expanding_alias_ = &e;
      ++expanding_;
      size_t j = e.link;
      YamlValue v = node(j, depth);
      --expanding_;
      if (expanding_ == 0) expanding_alias_ = outer;
      return v;
    }
    default:
      return fail("unexpected end of collection", e);
  }
}

YamlValue TreeBuilder::mapping(size_t& i, size_t depth, const Ev& start) {
  // Small mappings are checked for repeated keys by comparison, larger ones through a hash index.
  constexpr size_t kLinearKeys = 16;
  YamlMapping entries;
  entries.reserve(start.link / 2);
  std::unordered_multimap<size_t, size_t> index;
  while (ev_[i].kind != EvKind::MapEnd) {
    const Ev& key_event = ev_[i];
    YamlValue key = node(i, depth + 1);
    if (error) return YamlValue();
    bool duplicate = false;
    if (entries.size() < kLinearKeys) {
      for (const YamlEntry& x : entries) {
        if (x.key == key) {
          duplicate = true;
          break;
        }
      }
    } else {
      if (index.empty()) {
        for (size_t k = 0; k < entries.size(); ++k) index.emplace(hash_value(entries[k].key), k);
      }
      size_t h = hash_value(key);
      auto [lo, hi] = index.equal_range(h);
      for (auto it = lo; it != hi && !duplicate; ++it) duplicate = entries[it->second].key == key;
      if (!duplicate) index.emplace(h, entries.size());
    }
    if (duplicate) return fail(duplicate_key_text(key), key_event);
    YamlValue value = node(i, depth + 1);
    if (error) return YamlValue();
    entries.push_back(YamlEntry{std::move(key), std::move(value)});
  }
  ++i;
  return with_tag(start, YamlValue::mapping(std::move(entries)));
}

}  // namespace

Result<YamlValue, YamlError> parse_yaml_value(std::string_view text) {
  if (text.size() >= std::numeric_limits<uint32_t>::max() / 2) {
    return Err<YamlError>{YamlError{"input too large"}};
  }
  EventRecorder rec(text);
  // Rough guesses that spare most regrowth: an event per few bytes, texts shorter than input.
  rec.events.reserve(text.size() / 6 + 4);
  rec.arena.reserve(text.size());
  if (auto err = rec.run()) return Err<YamlError>{std::move(*err)};
  if (rec.events.empty()) return YamlValue();
  TreeBuilder builder(rec.events, rec.arena);
  size_t i = 0;
  YamlValue v = builder.node(i, 0);
  if (builder.error) return Err<YamlError>{std::move(*builder.error)};
  return v;
}

}  // namespace kelvo
