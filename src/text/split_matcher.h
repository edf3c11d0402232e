// A hand-written matcher for the split pattern of byte-level BPE definitions in the Qwen and
// cl100k families:
//
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|
//   \s*[\r\n]+|\s+(?!\S)|\s+          (with \p{N}{1,3} in place of \p{N} for cl100k)
//
// It finds exactly the matches the regular-expression engine finds (the test proves it on the
// corpus and on random texts) in one pass without backtracking. The character classes come
// from the engine itself, so both agree on every code point.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace hemlat::text {

class SplitMatcher {
 public:
  // The matcher for `pattern` when it is one of the patterns above (byte for byte), else none.
  static std::optional<SplitMatcher> for_pattern(std::string_view pattern);

  // Every match in `text` (valid UTF-8), in order, as byte ranges; they cover the whole text.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

  // Whether every text that has `before` just before a point and `after` just after it has a
  // match boundary there, with the same matches before it as the text cut there and the same
  // after it as the rest found on its own. Vouches only for a printable ASCII character before
  // an ASCII blank, other than a line break after a character that is no letter or digit
  // (` ?[^\s\p{L}\p{N}]+[\r\n]*` takes those line breaks into its match); and for line breaks
  // after such a character before a space or a tab, where that match ends.
  static bool splits_between(std::string_view before, std::string_view after);

 private:
  explicit SplitMatcher(std::size_t max_digits) : max_digits_(max_digits) {}
  std::size_t max_digits_;  // how many \p{N} one match may take
};

}  // namespace hemlat::text
