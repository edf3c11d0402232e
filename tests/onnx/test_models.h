// Paths of the generated test graphs and the embedding table the model-shaped graphs use
// (see tools/make_test_models.py).
#pragma once

#include <cstdint>
#include <string>

namespace hemlat::testing {

inline std::string test_model(const std::string& file) { return HEMLAT_TEST_DATA_DIR "/models/" + file; }

// E[v, j] of the generated graphs: ((v * (j + 2) + 3 * j) mod 11 - 5) / 4, v taken mod 64.
inline float test_embedding(std::int64_t id, int column) {
  const std::int64_t v = ((id % 64) + 64) % 64;
  return static_cast<float>((v * (column + 2) + 3 * column) % 11 - 5) / 4.0F;
}

}  // namespace hemlat::testing
