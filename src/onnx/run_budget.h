// How much work one session run may hold: rows times the padded row length, in tokens.
//
// An encoder's activations grow with rows x length (and its attention with rows x length^2),
// and ONNX Runtime's arena keeps the largest run's memory for the life of the session. So a
// request whose rows exceed the budget is run in consecutive chunks of rows, each padded to its
// own longest row; a request that fits runs in one chunk, exactly as a single batch would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace hemlat {

// Tokens one session run may hold (rows x padded length). The peak memory of one run of a
// random-weight BERT-base-sized encoder (12 layers, hidden 768; bench/run_memory_bench) above the
// loaded session grows with the tokens, about 50 KB each:
//     1 x 512:  25 MB      4 x 512: 109 MB      8 x 512: 241 MB     16 x 512:  482 MB
//    8 x 128:  37 MB     32 x 128: 194 MB     64 x 64:  194 MB    128 x 128:  786 MB
// 4096 tokens keep one run near 200 MB at any row length, eight rows of the longest length, 512.
inline constexpr std::size_t kRunTokenBudget = 4096;

// Grows one chunk of rows a row at a time within a token budget.
class RunBudget {
 public:
  explicit RunBudget(std::size_t budget) : budget_(budget) {}

  // Whether a row of `length` tokens may join the chunk: rows x longest row stays within the
  // budget. An empty chunk takes any row, however long, so every row is run.
  bool fits(std::size_t length) const {
    return rows_ == 0 || (rows_ + 1) * std::max(longest_, length) <= budget_;
  }
  void add(std::size_t length) {
    ++rows_;
    longest_ = std::max(longest_, length);
  }
  // Starts the next, empty chunk.
  void next_chunk() { rows_ = longest_ = 0; }

 private:
  std::size_t budget_;
  std::size_t rows_ = 0;
  std::size_t longest_ = 0;
};

// Splits rows of the given lengths, in order, into consecutive chunks within `budget` (as
// RunBudget counts them). Returns the end index of every chunk in order, the last one
// lengths.size(); empty when there are no rows.
std::vector<std::size_t> run_chunk_ends(std::span<const std::size_t> lengths, std::size_t budget);

}  // namespace hemlat
