#include "core/narrow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hemlat {
namespace {

TEST(NarrowToFloat, RoundsToNearestAndOverflowsToTheSignedInfinity) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::pair<double, float> cases[] = {
      {0.1, 0.1f},
      {1.0 + 0x1p-24, 1.0f},  // a midpoint goes to the even neighbour
      {1.0 + 0x1p-24 + 0x1p-52, 1.0f + 0x1p-23f},
      {static_cast<double>(kMax), kMax},
      {0x1.fffffefffffffp127, kMax},  // just below the midpoint between the largest float and 2^128
      {0x1.ffffffp127, kInf},         // that midpoint
      {-0x1.ffffffp127, -kInf},
      {1e39, kInf},
      {-1e300, -kInf},
      {std::numeric_limits<double>::max(), kInf},
      {std::numeric_limits<double>::infinity(), kInf},
      {-std::numeric_limits<double>::infinity(), -kInf},
      {1e-50, 0.0f},
      {0x1p-149, 0x1p-149f},  // the smallest subnormal float
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(narrow_to_float(in), want) << in;
  EXPECT_TRUE(std::signbit(narrow_to_float(-1e-50)));
  EXPECT_TRUE(std::isnan(narrow_to_float(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace hemlat
