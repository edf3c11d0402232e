// Checks on the sizes of the session runs a RunLog recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <span>

#include "onnx/run_log.h"

namespace hemlat::testing {

// Success when every run holds at most `budget` tokens (rows x padded length), a run of a single
// row excepted (a row longer than the budget runs alone); the failure lists every run.
inline ::testing::AssertionResult runs_within(std::span<const RunSize> runs, std::size_t budget) {
  bool within = true;
  for (const RunSize& run : runs) within = within && (run.rows <= 1 || run.tokens() <= budget);
  if (within) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "runs (rows x length) over " << budget << " tokens:";
  for (const RunSize& run : runs) failure << " " << run.rows << "x" << run.length;
  return failure;
}

// The rows of all runs together.
inline std::size_t rows_run(std::span<const RunSize> runs) {
  std::size_t rows = 0;
  for (const RunSize& run : runs) rows += run.rows;
  return rows;
}

}  // namespace hemlat::testing
