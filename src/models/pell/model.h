// The pell model: a pair encoder that scores how strongly a state text supports a statement.
//
// Files come from the model-hub repository "Veskora/pell-onnx-fp16": "model.onnx", the tokenizer
// "tokenizer/tokenizer.json" and the optional "calibration.json" (its "temperature").
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "core/chain_error.h"
#include "onnx/logits.h"
#include "onnx/run_budget.h"
#include "onnx/session.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::pell {

inline constexpr const char* kRepo = "Veskora/pell-onnx-fp16";
inline constexpr float kDefaultTemperature = 1.0367f;
inline constexpr std::size_t kMaxTokens = 512;
inline constexpr std::int64_t kFallbackPadId = 50283;

// A loaded model; immutable after pell_load, so any number of readers may score with it.
struct PellModel {
  OnnxSession session;
  tok::Tokenizer tokenizer;           // truncation: 512 longest-first right, stride 0; padding off
  std::size_t entailment_column = 0;  // the logit read as a pair's score
  std::size_t contradiction_column = 2;
  float temperature = kDefaultTemperature;  // calibration temperature
  std::int64_t pad_id = kFallbackPadId;     // id of "[PAD]", else 50283
};

// Pairs of token ids and attention masks, padded to the longest pair: rows x columns each.
struct EncodedBatch {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> attention_mask;
};

// Fetches the three files (downloading what the cache lacks), then loads the tokenizer and the
// session. Errors: "download model.onnx" / "download tokenizer" over the download error,
// "tokenizer load: {}", and the session loader's errors. A missing or malformed calibration file
// leaves the built-in temperature.
Chained<PellModel> pell_load();

// Releases the session, then the tokenizer.
void pell_drop(PellModel model);

// Encodes each (firsts[i], seconds[i]) pair with special tokens and pads them into one batch.
// Error: "encode: {}" with the tokenizer's message. Precondition: equal list lengths.
Chained<EncodedBatch> pell_encode_batch(const PellModel& model, std::span<const std::string_view> firsts,
                                        std::span<const std::string_view> seconds);
// The same for pairs that share their first text, already encoded (encode_first).
Chained<EncodedBatch> pell_encode_batch(const PellModel& model, const tok::FirstText& first,
                                        std::span<const std::string_view> seconds);

// Runs the batch ("input_ids", "attention_mask") and copies out "logits", one row per pair.
// Errors: ONNX Runtime's message; "no output named `logits`"; "pell logits tensor" with its
// cause; a logits output narrower than three columns.
Chained<Logits> pell_run(const PellModel& model, EncodedBatch batch);

// The probability of each candidate against `state`: a softmax at `temperature` over the
// entailment logits of all pairs. The pairs run as one batch when they fit in `token_budget`
// tokens (pairs x the longest pair), else in consecutive chunks within it, each padded to its own
// longest pair. The state is encoded once, and the pairs as the chunks fill, so memory holds one
// chunk whatever the number of candidates; the first failing encoding or run ends the call with
// its error ("encode: {}" for an encoding).
Chained<std::vector<float>> pell_score_batch(const PellModel& model, const std::string& state,
                                             std::vector<std::string> candidates, float temperature,
                                             std::size_t token_budget = kRunTokenBudget);
// The same with the state already encoded as the first text of the pairs (encode_first), so that
// a request's questions share one encoding of it. Errors: those of the runs, "encode: {}" for a
// candidate.
Chained<std::vector<float>> pell_score_batch(const PellModel& model, const tok::FirstText& state,
                                             std::vector<std::string> candidates, float temperature,
                                             std::size_t token_budget = kRunTokenBudget);

// The first candidate's probability from pell_score_batch, rounded to four decimals.
// Precondition: `candidates` is not empty.
Chained<float> pell_score_first(const PellModel& model, const tok::FirstText& state,
                                std::vector<std::string> candidates, float temperature);

}  // namespace hemlat::pell
