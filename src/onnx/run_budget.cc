/*
 * Cuts rows into chunks greedily with RunBudget: a row the current chunk cannot take closes that
 * chunk at the row's index and opens the next one.
 */
#include "onnx/run_budget.h"

namespace hemlat {

std::vector<std::size_t> run_chunk_ends(std::span<const std::size_t> lengths, std::size_t budget) {
  std::vector<std::size_t> ends;
  RunBudget chunk(budget);
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    if (!chunk.fits(lengths[r])) {
      ends.push_back(r);
      chunk.next_chunk();
    }
    chunk.add(lengths[r]);
  }
  if (!lengths.empty()) ends.push_back(lengths.size());
  return ends;
}

}  // namespace hemlat
