/*
 * Loads the pell model and scores text pairs with it. Each (first, second) pair is encoded with
 * special tokens and capped at kMaxTokens ids. The pairs are padded into one row-major batch with
 * the model's pad id and run through the ONNX session. The entailment-column logits then go
 * through a temperature softmax. The tokenizer is loaded with truncation on and padding off,
 * because pad_pairs pads each batch only to its own longest row. The FirstText scoring path
 * encodes the state once and runs candidates in chunks bounded by a token budget.
 */
#include "models/pell/model.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/probability.h"
#include "hub/download.h"
#include "models/pell/calibration.h"
#include "onnx/run_budget.h"

namespace hemlat::pell {
namespace {

// The calibration temperature of the file, or the built-in one when the file is missing.
float read_calibration(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A calibration file that cannot be opened gives the built-in temperature rather than an error.
  if (!in) return kDefaultTemperature;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return calibration_temperature(text);
}

// The number of tokens of an encoded pair that go into a batch.
std::size_t pair_length(const tok::Encoding& e) { return std::min(e.ids.size(), kMaxTokens); }

// Each (firsts[i], seconds[i]) pair encoded with special tokens. Error: "encode: {}".
Chained<std::vector<tok::Encoding>> encode_pairs(const PellModel& model, std::span<const std::string_view> firsts,
                                                 std::span<const std::string_view> seconds) {
  // Each firsts[i] pairs with seconds[i], so seconds must hold at least as many elements as
  // firsts.
  std::vector<tok::Encoding> encodings;
  encodings.reserve(firsts.size());
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    auto e = model.tokenizer.encode_pair(firsts[i], seconds[i], true);
    if (!e) return std::unexpected(ChainError("encode: " + e.error().joined()));
    encodings.push_back(std::move(*e));
  }
  return encodings;
}

// The encoded pairs as one batch padded to its longest pair, each cut to 512 tokens.
EncodedBatch pad_pairs(const PellModel& model, std::span<const tok::Encoding> encodings) {
  // The width is the longest capped pair. For pairs of 10 and 30 ids the width is 30, and the
  // shorter row gets 20 pad ids with mask 0.
  std::size_t width = 0;
  for (const tok::Encoding& e : encodings) width = std::max(width, pair_length(e));
  EncodedBatch batch;
  batch.rows = encodings.size();
  batch.columns = width;
  // Row r fills positions r*width up to (r+1)*width. Every position starts as padding, with pad_id
  // and mask 0.
  batch.input_ids.assign(batch.rows * width, model.pad_id);
  batch.attention_mask.assign(batch.rows * width, 0);
  for (std::size_t r = 0; r < encodings.size(); ++r) {
    const auto& e = encodings[r];
    const std::size_t n = pair_length(e);
    std::copy_n(e.ids.begin(), n, batch.input_ids.begin() + static_cast<std::ptrdiff_t>(r * width));
    // A mask shorter than the ids leaves the rest of the row masked out.
    const std::size_t m = std::min(e.attention_mask.size(), n);
    std::copy_n(e.attention_mask.begin(), m, batch.attention_mask.begin() + static_cast<std::ptrdiff_t>(r * width));
  }
  return batch;
}

}  // namespace

Chained<PellModel> pell_load() {
  // The graph and the tokenizer are required. The calibration file is optional: any failure to
  // fetch it falls back to the default temperature.
  auto model_path = hub::hub_fetch_file(kRepo, "model.onnx");
  if (!model_path) return std::unexpected(std::move(model_path.error()).context("download model.onnx"));
  auto tokenizer_path = hub::hub_fetch_file(kRepo, "tokenizer/tokenizer.json");
  if (!tokenizer_path) return std::unexpected(std::move(tokenizer_path.error()).context("download tokenizer"));
  auto calibration_path = hub::hub_fetch_file(kRepo, "calibration.json");
  const float temperature = calibration_path ? read_calibration(*calibration_path) : kDefaultTemperature;

  auto tokenizer = tok::Tokenizer::from_file(*tokenizer_path);
  if (!tokenizer) return std::unexpected(ChainError("tokenizer load: " + tokenizer.error().joined()));
  // Pairs are truncated longest-first from the right to kMaxTokens with no overlap stride. Padding
  // is left to pad_pairs.
  tokenizer->set_truncation(tok::TruncationParams{kMaxTokens, tok::TruncationStrategy::LongestFirst,
                                                  tok::TruncationDirection::Right, 0});
  tokenizer->set_padding(std::nullopt);
  // Without a "[PAD]" token in the vocabulary, kFallbackPadId is used instead.
  const auto pad = tokenizer->token_to_id("[PAD]");

  auto session = load_onnx_session(*model_path);
  // The session loader's error is returned as is, without extra context.
  if (!session) return std::unexpected(std::move(session.error()));
  return PellModel{std::move(*session), std::move(*tokenizer), 0, 2, temperature,
                   pad ? static_cast<std::int64_t>(*pad) : kFallbackPadId};
}

// The members left after this block, the tokenizer among them, are destroyed when the by-value
// parameter goes out of scope at return.
void pell_drop(PellModel model) {
  // The session goes first, then the tokenizer.
  { OnnxSession session = std::move(model.session); }
}

Chained<EncodedBatch> pell_encode_batch(const PellModel& model, std::span<const std::string_view> firsts,
                                        std::span<const std::string_view> seconds) {
  auto encodings = encode_pairs(model, firsts, seconds);
  if (!encodings) return std::unexpected(std::move(encodings.error()));
  return pad_pairs(model, *encodings);
}

// Pairs the one encoded state with every second text and pads all pairs into a single batch, with
// no token budget applied.
Chained<EncodedBatch> pell_encode_batch(const PellModel& model, const tok::FirstText& first,
                                        std::span<const std::string_view> seconds) {
  std::vector<tok::Encoding> encodings;
  encodings.reserve(seconds.size());
  for (std::string_view second : seconds) {
    auto e = model.tokenizer.encode_pair(first, second, true);
    if (!e) return std::unexpected(ChainError("encode: " + e.error().joined()));
    encodings.push_back(std::move(*e));
  }
  return pad_pairs(model, encodings);
}

// Both input tensors share the batch's rows x columns shape. The output is checked so that each
// row can be read at both logit columns.
Chained<Logits> pell_run(const PellModel& model, EncodedBatch batch) {
  const std::int64_t shape[] = {static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.columns)};
  auto ids = int64_tensor(batch.input_ids, shape);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto mask = int64_tensor(batch.attention_mask, shape);
  if (!mask) return std::unexpected(std::move(mask.error()));
  const NamedInput inputs[] = {{"input_ids", ids->get()}, {"attention_mask", mask->get()}};
  auto outputs = run_session(model.session, inputs);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  auto output = logits_output(*outputs);
  if (!output) return std::unexpected(std::move(output.error()));
  auto logits = extract_logits(*output, "pell logits");
  if (!logits) return std::unexpected(std::move(logits.error()));
  // The output needs columns up to the larger of the two indices. With columns 0 and 2, at least 3
  // columns are needed.
  const std::size_t needed = std::max(model.entailment_column, model.contradiction_column) + 1;
  if (logits->columns < needed || logits->rows != batch.rows)
    return std::unexpected(ChainError("pell logits have shape " + std::to_string(logits->rows) + " x " +
                                      std::to_string(logits->columns) + "; expected " + std::to_string(batch.rows) +
                                      " rows of at least " + std::to_string(needed) + " columns"));
  return logits;
}

Chained<std::vector<float>> pell_score_batch(const PellModel& model, const std::string& state,
                                             std::vector<std::string> candidates, float temperature,
                                             std::size_t token_budget) {
  // With no candidates, the empty softmax is returned without encoding the state.
  if (candidates.empty()) return softmax_with_temperature({}, temperature);
  // The state is encoded once; each pair takes from it only what the 512-token window keeps.
  auto first = model.tokenizer.encode_first(state);
  if (!first) return std::unexpected(ChainError("encode: " + first.error().joined()));
  return pell_score_batch(model, *first, std::move(candidates), temperature, token_budget);
}

Chained<std::vector<float>> pell_score_batch(const PellModel& model, const tok::FirstText& first,
                                             std::vector<std::string> candidates, float temperature,
                                             std::size_t token_budget) {
  // scores gathers one entailment logit per candidate, in candidate order, across all chunks. The
  // softmax is taken once over all of them, not per chunk.
  std::vector<float> scores;
  if (candidates.empty()) return softmax_with_temperature(scores, temperature);
  scores.reserve(candidates.size());
  // Only one chunk of encoded pairs is held at a time: each runs as soon as the next pair no
  // longer fits in the budget.
  std::vector<tok::Encoding> chunk;
  RunBudget budget(token_budget);
  auto run_chunk = [&]() -> std::expected<void, ChainError> {
    auto logits = pell_run(model, pad_pairs(model, chunk));
    if (!logits) return std::unexpected(std::move(logits.error()));
    for (std::size_t r = 0; r < logits->rows; ++r) scores.push_back(logits->at(r, model.entailment_column));
    chunk.clear();
    budget.next_chunk();
    return {};
  };
  for (const std::string& candidate : candidates) {
    auto e = model.tokenizer.encode_pair(first, candidate, true);
    if (!e) return std::unexpected(ChainError("encode: " + e.error().joined()));
    const std::size_t length = pair_length(*e);
    // A pair that would overflow the budget first flushes the pending chunk, then starts the next
    // one.
    if (!budget.fits(length)) {
      if (auto ran = run_chunk(); !ran) return std::unexpected(std::move(ran.error()));
    }
    budget.add(length);
    chunk.push_back(std::move(*e));
  }
  // The last chunk runs here, after the loop; it holds at least one pair because candidates is not
  // empty.
  if (auto ran = run_chunk(); !ran) return std::unexpected(std::move(ran.error()));
  return softmax_with_temperature(scores, temperature);
}

// Returns the softmax probability of the first candidate against all the others, rounded to four
// decimals.
Chained<float> pell_score_first(const PellModel& model, const tok::FirstText& state,
                                std::vector<std::string> candidates, float temperature) {
  auto probs = pell_score_batch(model, state, std::move(candidates), temperature);
  if (!probs) return std::unexpected(std::move(probs.error()));
  return round_to_decimals(probs->front(), 4);
}

}  // namespace hemlat::pell
