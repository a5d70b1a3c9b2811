// The text of a YAML number: integers in decimal, floats in shortest round-trip form.
#include "core/yaml_number.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kelvo {

namespace {

std::string int_text(const YamlInt& i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i.magnitude);
  std::string out;
  if (i.negative) out += '-';
  out.append(buf, r.ptr);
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

}  // namespace kelvo
