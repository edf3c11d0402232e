// Unicode services for the tokenizer: normalization forms, character properties, lower-casing
// and grapheme clusters. Backed by ICU; this header includes no ICU header so it can sit beside
// the regular-expression adapter (regex.h) in one translation unit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hemlat::text {

enum class NormForm { NFC, NFD, NFKC, NFKD };

// `s` (valid UTF-8) in the given normalization form.
std::string normalize(NormForm form, std::string_view s);

// Character properties, as the reference library's Rust `char` methods define them.
bool is_whitespace(char32_t c);     // White_Space property
bool is_alphanumeric(char32_t c);   // Alphabetic or Numeric (Nd, Nl, No)
bool is_numeric(char32_t c);        // general category Nd, Nl or No
bool is_punctuation(char32_t c);    // general category P*
bool is_other(char32_t c);          // general category C* (Cc, Cf, Cs, Co, Cn)
bool is_mark(char32_t c);           // general category M* (Mn, Mc, Me)
bool is_nonspacing_mark(char32_t c);  // general category Mn
bool is_word_char(char32_t c);      // a regex word character: Alphabetic, M*, Nd, Pc, Join_Control

// Appends the full lower-case mapping of one code point, without context (no final sigma).
void append_lower(std::string& out, char32_t c);

// Byte offsets where extended grapheme clusters of `s` (valid UTF-8) end, in order; the last
// one is s.size(). Empty for an empty text.
std::vector<std::size_t> grapheme_ends(std::string_view s);

}  // namespace hemlat::text
