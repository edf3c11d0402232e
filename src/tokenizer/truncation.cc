/*
 * Decides how many tokens each side of a text or pair keeps, then cuts or copies that many.
 * kept_lengths depends only on lengths and the TruncationParams; its result is passed to keep (in
 * place) or kept_copy (a new Part) with the same direction. Both clamp through kept_range, so a
 * length above the sequence's size keeps it whole.
 */
#include "tokenizer/truncation.h"

#include <algorithm>
#include <string>
#include <utility>

namespace hemlat::tok {
namespace {

// How many of `size` tokens a cut to `max_len` keeps. A side that is cut must keep more than
// the stride.
std::expected<std::size_t, ChainError> cut_length(std::size_t size, std::size_t max_len, const TruncationParams& t) {
  if (max_len >= size) return size;
  // The stride check runs only when a cut happens and something is kept, e.g. size 10, max_len 4,
  // stride 4 fails.
  if (max_len > 0 && t.stride >= max_len) {
    return std::unexpected(ChainError("Truncation error: stride " + std::to_string(t.stride) +
                                      " is not smaller than the length " + std::to_string(max_len) +
                                      " left for the text"));
  }
  return max_len;
}

// The first and past-the-end index of the `n` tokens of a `size`-token sequence that a cut keeps.
std::pair<std::size_t, std::size_t> kept_range(std::size_t size, std::size_t n, TruncationDirection direction) {
  n = std::min(n, size);
  // Left keeps the last n tokens: size 10, n 3 gives [7, 10).
  return direction == TruncationDirection::Right ? std::pair{std::size_t{0}, n} : std::pair{size - n, size};
}

}  // namespace

std::expected<KeptLengths, ChainError> kept_lengths(std::size_t first, std::optional<std::size_t> second,
                                                    const TruncationParams& t) {
  // A max_length of zero keeps nothing of either side.
  if (t.max_length == 0) return KeptLengths{};
  const std::size_t total = first + second.value_or(0);
  if (total <= t.max_length) return KeptLengths{first, second.value_or(0)};
  const std::size_t to_remove = total - t.max_length;
  switch (t.strategy) {
    case TruncationStrategy::LongestFirst: {
      if (!second) {
        auto n = cut_length(first, t.max_length, t);
        if (!n) return std::unexpected(n.error());
        return KeptLengths{*n, 0};
      }
      // The shorter side keeps what it can up to half the budget; the longer side the rest.
      std::size_t n1 = first, n2 = *second;
      const bool swap = n1 > n2;
      if (swap) std::swap(n1, n2);
      // After the swap n1 is the shorter side; the longer side takes what the shorter leaves, but
      // never less than the shorter. E.g. 10 and 2 with budget 8 gives 6 and 2.
      n2 = n1 > t.max_length ? n1 : std::max(n1, t.max_length - n1);
      if (n1 + n2 > t.max_length) {
        // Both sides are too long, so the budget is split, with the odd token going to the longer
        // side: 10 and 9 with budget 7 keep 4 and 3.
        n1 = t.max_length / 2;
        n2 = n1 + t.max_length % 2;
      }
      if (swap) std::swap(n1, n2);
      auto k1 = cut_length(first, n1, t);
      if (!k1) return std::unexpected(k1.error());
      auto k2 = cut_length(*second, n2, t);
      if (!k2) return std::unexpected(k2.error());
      return KeptLengths{*k1, *k2};
    }
    case TruncationStrategy::OnlyFirst:
    case TruncationStrategy::OnlySecond: {
      const bool cut_second = t.strategy == TruncationStrategy::OnlySecond;
      if (cut_second && !second) return std::unexpected(ChainError("Truncation error: Second sequence not provided"));
      const std::size_t len = cut_second ? *second : first;
      // The chosen side must hold more than the excess: OnlyFirst with 3 and 10 under 8 must
      // remove 5, so it fails.
      if (len <= to_remove) {
        return std::unexpected(
            ChainError("Truncation error: Sequence to truncate too short to respect the provided max_length"));
      }
      auto n = cut_length(len, len - to_remove, t);
      if (!n) return std::unexpected(n.error());
      return cut_second ? KeptLengths{first, *n} : KeptLengths{*n, second.value_or(0)};
    }
  }
  // Reached only for a strategy value the switch does not list.
  return KeptLengths{first, second.value_or(0)};
}

void keep(Part& p, std::size_t n, TruncationDirection direction) {
  const auto [begin, end] = kept_range(p.ids.size(), n, direction);
  auto cut = [&](auto& v) {
    // The tail is erased first so that `begin` still indexes the same element.
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(end), v.end());
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(begin));
  };
  cut(p.ids);
  cut(p.type_ids);
}

Part kept_copy(const Part& p, std::size_t n, TruncationDirection direction) {
  const auto [begin, end] = kept_range(p.ids.size(), n, direction);
  auto slice = [&](const auto& v) {
    return std::decay_t<decltype(v)>(v.begin() + static_cast<std::ptrdiff_t>(begin),
                                     v.begin() + static_cast<std::ptrdiff_t>(end));
  };
  // The third member of Part is left empty.
  return Part{slice(p.ids), slice(p.type_ids), {}};
}

}  // namespace hemlat::tok
