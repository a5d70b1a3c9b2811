// Numbers read the way the "C" locale spells them, whatever locale the process runs in: the
// stored files' "." is a decimal point everywhere.
#pragma once

namespace kelvo {

// strtod of `text` in the "C" locale: the value of its longest leading number, which the
// caller has checked to be the whole text; HUGE_VAL (an infinity) when it is too large.
double strtod_c_locale(const char* text);

}  // namespace kelvo
