// Splitting the rows of a request into runs within a token budget.
#include <gtest/gtest.h>

#include "onnx/run_budget.h"

namespace hemlat {
namespace {

TEST(RunChunkEnds, ChunksStayWithinRowsTimesTheLongestRow) {
  struct Case {
    std::vector<std::size_t> lengths;
    std::size_t budget;
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {{}, 100, {}},                     // no rows, no run
      {{10, 20, 30}, 90, {3}},           // 3 x 30 is exactly the budget: one run
      {{10, 20, 30}, 89, {2, 3}},        // the third row would make 3 x 30
      {{30, 10, 10, 10}, 60, {2, 4}},    // the chunk's longest row pads the short ones: 3 x 30
      {{10, 10, 50, 10}, 60, {2, 3, 4}}, // a long row after short ones: 3 x 50, then 2 x 50
      {{500, 10}, 100, {1, 2}},          // a row beyond the budget runs alone
      {{10, 10, 10}, 0, {1, 2, 3}},      // every row alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_chunk_ends(c.lengths, c.budget), c.ends)
        << ::testing::PrintToString(c.lengths) << " within " << c.budget;
  }
}

}  // namespace
}  // namespace hemlat
