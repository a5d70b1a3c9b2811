# Turns one file into a C++ source that returns its bytes unchanged:
#   cmake -DIN=<file> -DOUT=<source> -DNAME=<function> -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace kelvo {\n"
  "namespace { const char k_data[${size} + 1] = {${bytes} 0}; }\n"
  "std::string_view ${NAME}() { return std::string_view(k_data, ${size}); }\n"
  "}  // namespace kelvo\n")
file(RENAME "${OUT}.tmp" "${OUT}")
