// Plain-or-quoted choice for hand-written YAML values.
#include "core/yaml_scalar.h"

#include <array>
#include <cstdio>

namespace kelvo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Words the reader resolves as null, booleans or float specials in one of their spellings.
bool is_reserved_word(std::string_view t) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "~",    "no",   "on",   "yes",   "off",   "nan",   "inf",   "true",
      "null", ".nan", ".inf", "false", "+.nan", "+.inf", "-.nan", "-.inf"};
  if (t.size() > 5) return false;
  std::string lower;
  for (char c : t) lower += ascii_lower(c);
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
bool is_decimal_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

bool has_radix_prefix(std::string_view r) {
  if (r.size() < 2 || r[0] != '0') return false;
  char p = ascii_lower(r[1]);
  return p == 'x' || p == 'o' || p == 'b';
}

bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool looks_numeric(std::string_view t) {
  if (is_decimal_number(t)) return true;
  std::string_view r = t;
  if (!r.empty() && (r[0] == '+' || r[0] == '-')) r.remove_prefix(1);
  if (has_radix_prefix(r)) return true;
  if (all_digits(strip_underscores(r))) return true;
  return is_decimal_number(strip_underscores(t));
}

void append_hex_escape(std::string& out, char kind, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*X", kind, digits, value);
  out += buf;
}

}  // namespace

bool is_plain_safe_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

std::string yaml_double_quoted(std::string_view t, bool escape_bom) {
  std::string out = "\"";
  for (size_t i = 0; i < t.size(); ++i) {
    const auto b = static_cast<unsigned char>(t[i]);
    switch (b) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    // The reader refuses raw control characters and folds NEL, LS and PS like line breaks
    // inside quotes, so those travel as escapes to read back unchanged.
    if (b < 0x20 || b == 0x7F) {
      append_hex_escape(out, 'x', b, 2);
      continue;
    }
    if (b == 0xC2 && i + 1 < t.size()) {
      const auto c = static_cast<unsigned char>(t[i + 1]);
      if (c >= 0x80 && c <= 0x9F) {
        append_hex_escape(out, 'x', c, 2);
        ++i;
        continue;
      }
    }
    if ((b == 0xE2 || b == 0xEF) && i + 2 < t.size()) {
      const auto c1 = static_cast<unsigned char>(t[i + 1]);
      const auto c2 = static_cast<unsigned char>(t[i + 2]);
      const bool line_sep = b == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9);
      const bool non_char = b == 0xEF && c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF);
      const bool bom = escape_bom && b == 0xEF && c1 == 0xBB && c2 == 0xBF;
      if (line_sep || non_char || bom) {
        unsigned cp = ((b & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
        append_hex_escape(out, 'u', cp, 4);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(b);
  }
  out += '"';
  return out;
}

std::string strip_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

std::string yaml_scalar(std::string_view text) {
  if (text.empty()) return yaml_double_quoted(text);
  if (is_reserved_word(text)) return yaml_double_quoted(text);
  bool has_digit = false;
  for (char c : text) has_digit = has_digit || is_digit(c);
  if (has_digit && looks_numeric(text)) return yaml_double_quoted(text);
  // A lone "-" after "key: " opens a block sequence entry, which the reader refuses there.
  if (text == "-") return yaml_double_quoted(text);
  for (char c : text) {
    if (!is_plain_safe_byte(c)) return yaml_double_quoted(text);
  }
  return std::string(text);
}

}  // namespace kelvo
