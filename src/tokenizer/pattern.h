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

 private:
  std::string literal_;
  std::shared_ptr<const text::Regex> regex_;  // set for a regular expression
  // A faster matcher that finds the same matches, for the patterns it knows.
  std::optional<text::SplitMatcher> fast_;
};

}  // namespace hemlat::tok
