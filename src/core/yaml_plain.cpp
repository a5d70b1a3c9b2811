// The reading of plain YAML scalars: null, booleans, integers in decimal, hexadecimal, octal
// and binary, and floats, each in the spellings the value layer accepts; anything else is text.
#include "core/yaml_plain.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "sys/c_number.h"

namespace kelvo {

namespace {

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
  double d = strtod_c_locale(copy.c_str());
  if (!std::isfinite(d)) return std::nullopt;  // overflow reads as text
  return d;
}

}  // namespace

PlainScalar classify_plain_scalar(std::string_view s) {
  PlainScalar r;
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

YamlValue resolve_plain_scalar(std::string_view text) {
  PlainScalar s = classify_plain_scalar(text);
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

}  // namespace kelvo
