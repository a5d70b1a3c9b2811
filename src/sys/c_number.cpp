// strtod_l with a "C" locale made once.
#include "sys/c_number.h"

#include <locale.h>
#include <stdlib.h>

namespace kelvo {

namespace {

locale_t c_locale() {
  static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

double strtod_c_locale(const char* text) { return ::strtod_l(text, nullptr, c_locale()); }

}  // namespace kelvo
