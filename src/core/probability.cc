/*
 * Turns model scores into probabilities and confidences in 32-bit floats: a temperature-scaled
 * softmax, a confidence from normalised entropy, and decimal rounding; each function is
 * independent and holds no state.
 */
#include "core/probability.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hemlat {

std::vector<float> softmax_with_temperature(std::span<const float> values, float temperature) {
  constexpr float kMinTemperature = 0.0001f;
  constexpr float kMinSum = 1e-12f;
  // fmax takes the other operand when one is NaN, so a NaN temperature or sum gets the floor.
  const float t = std::fmax(temperature, kMinTemperature);

  std::vector<float> out(values.size());
  float m = -std::numeric_limits<float>::infinity();
  // Subtracting this maximum later keeps every exponent at or below zero, so exp never overflows:
  // scores {1, 2} at temperature 1 give m = 2, terms 0.368 and 1, and probabilities 0.269 and
  // 0.731.
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = values[i] / t;
    if (!std::isnan(out[i]) && out[i] > m) m = out[i];
  }
  float sum = 0.0f;
  for (float& e : out) {
    e = std::exp(e - m);
    sum += e;
  }
  const float divisor = std::fmax(sum, kMinSum);
  for (float& p : out) p /= divisor;
  return out;
}

float entropy_confidence(std::span<const float> probabilities, std::size_t n) {
  // ln(n) divides below and is 0 at n = 1.
  if (n < 2) return 1.0f;
  constexpr float kMinProbability = 1e-12f;
  const std::size_t count = std::min(probabilities.size(), n);
  float h = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const float p = probabilities[i];
    // The floor keeps the log finite at p = 0, so a zero probability adds 0 instead of NaN.
    h += p * std::log(std::fmax(p, kMinProbability));
  }
  h = -h;
  const float c = 1.0f - h / std::log(static_cast<float>(n));
  if (std::isnan(c)) return c;
  return std::clamp(c, 0.0f, 1.0f);
}

float round_to_decimals(float value, int decimals) {
  // Example: 0.126 with 2 decimals gives scale 100; 12.6 rounds to 13, and the result is 0.13.
  const float scale = std::pow(10.0f, static_cast<float>(decimals));
  return std::round(value * scale) / scale;
}

}  // namespace hemlat
