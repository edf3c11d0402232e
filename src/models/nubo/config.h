// Reading nubo's "decision_config.json": the default temperature and the option codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/chain_error.h"

namespace hemlat::nubo {

struct NuboConfig {
  float temperature = 1.0f;        // the 64-bit "temperature" rounded to 32 bits, not range-checked
  std::vector<std::string> codes;  // the string elements of "codes", in order
};

// Reads the configuration from the file's text. Errors: the parser's message under
// "parse decision_config.json"; "missing temperature" (absent, not a number, or beyond the 64-bit
// range); "missing codes" (absent or not an array). Non-string elements of "codes" are skipped.
Chained<NuboConfig> nubo_config_from_text(std::string_view text);

}  // namespace hemlat::nubo
