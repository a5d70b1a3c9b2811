// Whether a jq expression filters each of many inputs as it would filter that input alone,
// read from the expression's text as jq's lexer reads it.
#pragma once

#include <string_view>

namespace kelvo {

// Whether jq, given many JSON texts one after another with this expression, surely prints for each
// exactly what it prints given that text alone, so that a list's records may go through one jq. jq
// filters each input on its own; what can see past one input or end the run is named in the
// expression, so the scan reads it as jq's lexer would and says yes only when every word it calls
// is a builtin known to look at nothing but its input (or the environment, which every jq we start
// shares), a keyword, or a function the expression defines with as many parameters in a scope the
// call stands in. Its inputs (`input`, `inputs`, `input_line_number`, `input_filename`), an end of
// the run (`halt`, `halt_error`), standard error (`debug`, `stderr`), the clock (`now`), modules,
// `$__loc__`, any name starting with "_" (jq's unlisted builtins) and any word it does not know
// all say no, and so does an expression starting with "-", which jq takes for its options.
bool jq_filters_each_input_alone(std::string_view expr);

}  // namespace kelvo
