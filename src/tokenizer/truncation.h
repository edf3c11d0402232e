// Truncation of one text or a pair: how many tokens of each sequence to keep, and the cut itself.
//
// The lengths depend only on the sequences' lengths, so a sequence shared by many pairs can be
// encoded once and only the part each pair keeps copied out of it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "core/chain_error.h"
#include "tokenizer/part.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::tok {

struct KeptLengths {
  std::size_t first = 0, second = 0;
};

// How many tokens `t` keeps of a first sequence of `first` tokens and of the second sequence of
// `second` tokens (nullopt for a single text); `t.max_length` is the length left for the texts
// once special tokens are counted. Errors ("Truncation error: ..."): `OnlySecond` without a second
// sequence, a side too short to absorb the cut, a stride not below the length kept of a side that
// is cut.
std::expected<KeptLengths, ChainError> kept_lengths(std::size_t first, std::optional<std::size_t> second,
                                                    const TruncationParams& t);

// Cuts the ids and type ids of `p` to `n`, dropping them from the end (Right) or the start
// (Left). Its token strings are named after the cut.
void keep(Part& p, std::size_t n, TruncationDirection direction);

// A copy of what `keep` would leave of `p`, copying only those ids.
Part kept_copy(const Part& p, std::size_t n, TruncationDirection direction);

}  // namespace hemlat::tok
