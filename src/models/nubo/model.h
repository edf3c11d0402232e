// The nubo model: a small chat language model exported to ONNX with a fixed input length, which
// scores a list of option codes for a chat prompt (see decide.h).
//
// Files come from the model-hub repository "Veskora/nubo-qwen3.5-0.8b-onnx": "decision_config.json"
// (the default "temperature" and the option "codes"), the graph "model.onnx" with its external
// weights "model.onnx.data" beside it, and the tokenizer "tokenizer.json".
#pragma once

#include <string>
#include <vector>

#include "core/chain_error.h"
#include "onnx/session.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::nubo {

inline constexpr const char* kRepo = "Veskora/nubo-qwen3.5-0.8b-onnx";

// A loaded model; immutable after nubo_load, so any number of readers may use it.
struct NuboModel {
  OnnxSession session;
  tok::Tokenizer tokenizer;        // with the truncation and padding its definition file sets
  std::vector<std::string> codes;  // codes[k] labels option k of every question
  float temperature = 1.0f;        // default softmax temperature
};

// Fetches the configuration, the graph, its weights and the tokenizer (downloading what the cache
// lacks), then builds the tokenizer and the session. The first failure ends the call and releases
// what was built. Errors, outermost first:
//   "decision_config.json"            over the download error;
//   "parse nubo config" over           "read decision_config.json" (with the read error),
//                                      "parse decision_config.json" (with the parser's message),
//                                      "missing temperature" (absent, not a number, or beyond the
//                                      64-bit range) or "missing codes" (absent or not an array);
//   "download model.onnx", "download model.onnx.data", "download tokenizer" over the download error;
//   "tokenizer load: <the tokenizer's message>" (no cause);
//   "ort session from model.onnx" over the session loader's error.
// Non-string elements of "codes" are skipped; the temperature is not range-checked.
Chained<NuboModel> nubo_load();

// Releases the session, then the tokenizer, then the codes.
void nubo_drop(NuboModel model);

}  // namespace hemlat::nubo
