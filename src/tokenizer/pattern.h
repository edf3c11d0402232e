// A split pattern of a definition: a literal text or a regular expression.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain_error.h"
#include "json/value.h"
#include "text/regex.h"
#include "text/split_matcher.h"
#include "tokenizer/carriers.h"
#include "tokenizer/cut_view.h"

namespace hemlat::tok {

class Pattern {
 public:
  static Pattern literal(std::string s);
  static Chained<Pattern> regex(std::string_view re);
  // {"String": "..."} or {"Regex": "..."}.
  static Chained<Pattern> from_json(const json::Value& v);

  // The ranges of `text` in order, matched or not, covering all of it (an empty text gives
  // one empty unmatched range; an empty literal matches nothing).
  void find_matches(std::string_view text, std::vector<Match>& out) const;

  // The text of a literal pattern; null for a regular expression.
  const std::string* literal_text() const { return regex_ ? nullptr : &literal_; }

  // For a pattern that is one character class repeated (`\s+`, `\p{L}+`, `[a-z]+`, ` {2,}`),
  // whose matches are the maximal runs of that class of at least run_least() characters:
  // whether `c` is in the class. Nullopt for any other pattern.
  std::optional<bool> run_class_has(char32_t c) const;
  std::size_t run_least() const { return run_least_; }

  // The ranges (matches and the gaps between them) that meet at a cut with `v` around it, the
  // same in every text with `v` there, for the patterns where the text around the cut tells:
  // a literal, a run of one character class, the split patterns SplitMatcher knows (at the
  // cuts it vouches for). Nullopt when it cannot be told.
  struct AtCut {
    bool match_before, match_after;  // whether the range that ends / starts at the cut is a match
    bool one_range;                  // one range goes across the cut (both flags are then equal)
  };
  std::optional<AtCut> at_cut(const CutView& v) const;

 private:
  std::string literal_;
  std::shared_ptr<const text::Regex> regex_;  // set for a regular expression
  // The class, when the expression is one character class repeated, and the least run.
  std::shared_ptr<const text::Regex> run_class_;
  std::size_t run_least_ = 1;
  // A faster matcher that finds the same matches, for the patterns it knows.
  std::optional<text::SplitMatcher> fast_;
};

}  // namespace hemlat::tok
