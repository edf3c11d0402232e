// The text around a candidate cut of a text that is encoded in pieces.
//
// A text may be encoded as its part before a cut followed by its part after the cut (encoded as
// a continuation: no start-of-text effects) only where every stage of the pipeline gives the
// same pieces either way. Each stage answers that from the few characters around the cut, as
// that stage sees them, and says no whenever it cannot show it.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.h"

namespace hemlat::tok {

// The characters around a cut in one stage's input: `before` ends at the cut and `after` starts
// there. A stage that accepts the cut rewrites both into what the next stage sees, dropping the
// characters at their far ends that it cannot vouch for.
struct CutView {
  std::string before, after;
};

// What a pre-tokenizer does at a cut inside one of its pieces.
enum class CutAt {
  Unsafe,    // the pieces could differ
  Inside,    // the cut stays inside a piece, which is the same text cut in two
  Boundary,  // a piece ends at the cut in every text
};

// The last code point of `s` (non-empty, valid UTF-8).
inline char32_t last_cp(std::string_view s) {
  std::size_t k = s.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return text::next_cp(s, k);
}

// The first code point of `s` (non-empty, valid UTF-8).
inline char32_t first_cp(std::string_view s) {
  std::size_t i = 0;
  return text::next_cp(s, i);
}

inline bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

}  // namespace hemlat::tok
