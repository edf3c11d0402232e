// Small UTF-8 helpers that need no Unicode database.
#pragma once

#include <string>
#include <string_view>

namespace hemlat {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid subpart (the
// usual lossy decoding of file names and other byte strings shown to people).
std::string utf8_lossy(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `s` without Unicode white space at both ends. Ill-formed bytes count as text, not white space.
std::string_view trim_unicode_whitespace(std::string_view s);

// Decodes the code point starting at s[i] (valid UTF-8 assumed) and advances i past it, never
// beyond the end of `s`.
char32_t decode_utf8(std::string_view s, std::size_t& i);

}  // namespace hemlat
