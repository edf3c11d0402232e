#include "core/probability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hemlat {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Softmax, Cases) {
  struct Case {
    std::vector<float> values;
    float temperature;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{}, 1.0f, {}},
      {{1.0f, 1.0f}, 1.0f, {0.5f, 0.5f}},
      {{1.0f, 1.0f}, 37.0f, {0.5f, 0.5f}},
      {{0.0f, std::log(3.0f)}, 1.0f, {0.25f, 0.75f}},
      {{5.0f}, 2.0f, {1.0f}},
      // A zero, negative or NaN temperature is floored at 0.0001: a gap of 0.001 is ten units.
      {{0.0f, 0.001f}, 0.0f, {1.0f / (1.0f + std::exp(10.0f)), 1.0f / (1.0f + std::exp(-10.0f))}},
      {{0.0f, 0.001f}, -3.0f, {1.0f / (1.0f + std::exp(10.0f)), 1.0f / (1.0f + std::exp(-10.0f))}},
      {{0.0f, 0.001f}, kNaN, {1.0f / (1.0f + std::exp(10.0f)), 1.0f / (1.0f + std::exp(-10.0f))}},
      // Large scores do not overflow: the maximum is subtracted first.
      {{1000.0f, 1000.0f}, 1.0f, {0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = softmax_with_temperature(c.values, c.temperature);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6f) << "entry " << i;
  }
}

TEST(Softmax, NaNValuesAreSkippedForTheMaximumOnly) {
  const std::vector<float> got = softmax_with_temperature(std::vector<float>{kNaN, 2.0f, 2.0f}, 1.0f);
  // The NaN entry makes the sum NaN, which counts as 1e-12; the other entries are exp(0) / 1e-12.
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], 1.0f / 1e-12f);
  EXPECT_EQ(got[2], got[1]);
}

TEST(EntropyConfidence, Cases) {
  struct Case {
    std::vector<float> probabilities;
    std::size_t n;
    float want;
  };
  const Case cases[] = {
      {{0.3f, 0.7f}, 0, 1.0f},
      {{0.3f, 0.7f}, 1, 1.0f},
      {{0.5f, 0.5f}, 2, 0.0f},
      {{0.25f, 0.25f, 0.25f, 0.25f}, 4, 0.0f},
      {{1.0f, 0.0f}, 2, 1.0f},
      // Only the listed values count in the entropy, while ln(n) still uses n.
      {{0.5f}, 2, 0.5f},
      // Values past n are ignored.
      {{1.0f, 0.0f, 0.5f}, 2, 1.0f},
      {{0.9f, 0.1f}, 2, 1.0f - (0.9f * std::log(0.9f) + 0.1f * std::log(0.1f)) / -std::log(2.0f)},
  };
  for (const Case& c : cases) EXPECT_NEAR(entropy_confidence(c.probabilities, c.n), c.want, 1e-6f) << c.n;
  // Clamped to [0, 1], but a NaN passes through.
  EXPECT_EQ(entropy_confidence(std::vector<float>{0.36788f, 0.36788f}, 2), 0.0f);
  EXPECT_EQ(entropy_confidence(std::vector<float>{2.0f, 2.0f}, 2), 1.0f);
  EXPECT_EQ(entropy_confidence(std::vector<float>{-0.5f, 0.0f}, 2), 1.0f);
  EXPECT_TRUE(std::isnan(entropy_confidence(std::vector<float>{kNaN, 0.5f}, 2)));
}

TEST(RoundToDecimals, HalvesAwayFromZeroIn32Bits) {
  struct Case {
    float value;
    int decimals;
    float want;
  };
  const Case cases[] = {
      {2.5f, 0, 3.0f},        {-2.5f, 0, -3.0f},  {0.5f, 0, 1.0f},
      {1.25f, 1, 1.3f},       {-1.25f, 1, -1.3f}, {0.123456f, 4, 0.1235f},
      {0.12344f, 4, 0.1234f}, {0.0f, 3, 0.0f},    {0.99996f, 4, 1.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(round_to_decimals(c.value, c.decimals), c.want) << c.value;
  EXPECT_TRUE(std::isnan(round_to_decimals(kNaN, 2)));
}

}  // namespace
}  // namespace hemlat
