// The carriers that travel through the pipeline.
//
// A text is first cut around added tokens, then each remaining piece is normalized and cut
// further by the pre-tokenizer. A `Split` is one such piece of normalized text; a piece that
// an added token matched already carries its id and is left alone by every later stage.
// `PreTokenized` is the ordered list of pieces of one input text; the concatenation of their
// texts is the normalized input.
//
// The only link to the original text that any stage reads is whether a piece starts at the
// very beginning of the input (the "first" prepend scheme asks it), so that is all we keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hemlat::tok {

struct Split {
  std::string text;
  bool at_origin = false;     // starts at offset 0 of the original input
  std::int64_t added_id = -1;  // >= 0: this piece is the added token with that id
  bool final() const { return added_id >= 0; }
};

using PreTokenized = std::vector<Split>;

// A byte range of a text and whether the pattern matched it; the ranges of one search cover the
// whole text in order.
struct Match {
  std::size_t start, end;
  bool is_match;
};

// What happens to the matched delimiters when a piece is cut.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Cuts `piece` at `matches` (which cover it in order) as `behavior` says and appends the
// non-empty results to `out`. Only the first result may keep the piece's `at_origin` flag.
void split_by_matches(const Split& piece, const std::vector<Match>& matches,
                      SplitBehavior behavior, PreTokenized& out);

// The ranges of `text` given by match ranges from a search (non-overlapping, in order),
// with the gaps between them filled in as non-matches. An empty text gives one empty gap.
void fill_gaps(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& found,
               std::vector<Match>& out);

// Applies `fn(const Split&, PreTokenized& out)` to every piece that is not final, replacing it
// with what `fn` appends; final pieces are kept as they are and empty results are dropped.
template <class Fn>
auto split_each(PreTokenized& pieces, Fn&& fn) -> decltype(fn(pieces[0], pieces)) {
  PreTokenized out;
  out.reserve(pieces.size() * 2);
  for (auto& piece : pieces) {
    if (piece.final()) {
      out.push_back(std::move(piece));
      continue;
    }
    const std::size_t before = out.size();
    if (auto r = fn(piece, out); !r) return r;
    std::size_t w = before;
    for (std::size_t i = before; i < out.size(); ++i) {
      if (!out[i].text.empty()) {
        if (w != i) out[w] = std::move(out[i]);
        ++w;
      }
    }
    out.resize(w);
  }
  pieces = std::move(out);
  return {};
}

}  // namespace hemlat::tok
