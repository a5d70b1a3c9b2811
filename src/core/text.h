// UTF-8 text helpers shared by the store and the frame: decoding, validation and the clip
// routine that turns user-typed words into one bounded, trimmed line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

bool is_utf8(std::string_view s);

// Decodes the scalar value at s[i] (which must be valid UTF-8) and advances i.
char32_t next_codepoint(std::string_view s, size_t& i);

void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Number of scalar values in valid UTF-8 text.
size_t utf8_length(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

std::string clip(std::string_view text, size_t limit);
inline std::string clip_arg(std::string_view t) { return clip(t, 80); }
inline std::string clip_short_line(std::string_view t) { return clip(t, 120); }
inline std::string clip_line(std::string_view t) { return clip(t, 160); }

// The last component of a path the way the user sees it (invalid UTF-8 replaced by U+FFFD):
// trailing "/" and "/." ignored; nothing for "/", "" or a path ending in "..".
std::optional<std::string> plain_file_name(std::string_view path);

// Removes Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);

}  // namespace kelvo
