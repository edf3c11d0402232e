// Probabilities and confidences from model scores, in 32-bit floating point throughout so that
// results are reproducible to the bit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace hemlat {

// The softmax of values / temperature, as many entries as `values` in the same order. The
// temperature is floored at 0.0001 (a NaN temperature counts as the floor); NaN values are
// skipped when looking for the maximum; the sum is floored at 1e-12. Empty in, empty out.
std::vector<float> softmax_with_temperature(std::span<const float> values, float temperature);

// One minus the normalised entropy of the first min(size, n) probabilities, with ln(n) as the
// normaliser, clamped to [0, 1] (a NaN result is returned unchanged). 1.0 when n is below 2.
float entropy_confidence(std::span<const float> probabilities, std::size_t n);

// `value` rounded to `decimals` decimals: times ten to the power `decimals`, nearest integer with
// halves away from zero, divided again (all in 32-bit floats).
float round_to_decimals(float value, int decimals);

}  // namespace hemlat
