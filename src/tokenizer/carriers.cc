/*
 * Turns search results into pieces: fill_gaps makes an in-order cover of a text from its matched
 * ranges, which is the form split_by_matches reads when it cuts a piece by one of the five
 * behaviours.
 */
#include "tokenizer/carriers.h"

#include <algorithm>

namespace hemlat::tok {

void fill_gaps(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& found,
               std::vector<Match>& out) {
  out.clear();
  if (text.empty()) {
    // An empty text still yields one range, so a cover is never empty.
    out.push_back({0, 0, false});
    return;
  }
  std::size_t prev = 0;
  for (auto [s, e] : found) {
    // Gaps of zero length are skipped: "a,b" with ',' found at (1,2) gives (0,1) no, (1,2) yes,
    // (2,3) no.
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
}

void split_by_matches(const Split& piece, const std::vector<Match>& matches,
                      SplitBehavior behavior, PreTokenized& out) {
  // Ranges to keep, computed as the behaviours define them, then cut out of the piece.
  struct Range {
    std::size_t start, end;
    bool remove;
  };
  std::vector<Range> ranges;
  ranges.reserve(matches.size());
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const auto& m : matches) ranges.push_back({m.start, m.end, false});
      break;
    case SplitBehavior::Removed:
      for (const auto& m : matches) ranges.push_back({m.start, m.end, m.is_match});
      break;
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const auto& m : matches) {
        if (m.is_match == previous && !ranges.empty()) {
          ranges.back().end = m.end;
        } else {
          ranges.push_back({m.start, m.end, false});
        }
        previous = m.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const auto& m : matches) {
        // A match joins the range before it when that one is not a match: "a", ",", "b" gives "a,"
        // and "b".
        if (m.is_match && !previous && !ranges.empty()) {
          ranges.back().end = m.end;
        } else {
          ranges.push_back({m.start, m.end, false});
        }
        previous = m.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        // Walking backward, a match joins the range after it, so "a", ",", "b" gives "a" and ",b"
        // once reversed.
        if (it->is_match && !previous && !ranges.empty()) {
          ranges.back().start = it->start;
        } else {
          ranges.push_back({it->start, it->end, false});
        }
        previous = it->is_match;
      }
      std::reverse(ranges.begin(), ranges.end());
      break;
    }
  }
  for (const auto& r : ranges) {
    if (r.remove) continue;
    Split s;
    s.text.assign(piece.text, r.start, r.end - r.start);
    // Only a range at offset 0 can keep the piece's origin flag.
    s.at_origin = piece.at_origin && r.start == 0;
    out.push_back(std::move(s));
  }
}

}  // namespace hemlat::tok
