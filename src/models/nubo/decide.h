// Answers the questions of one decision request with the nubo model.
//
// Every question becomes one chat prompt that shows the state, the question and its options, each
// option labelled with the model's code of the same position. All prompts run as one batch of
// rows 512 positions wide (in consecutive batches when they exceed the token budget of a run),
// each prompt right-aligned in its row, and each row's scores become the probabilities of the
// question's options. The state's shown text is made once; each prompt is built, encoded and
// dropped in turn, and keeps only the ids of a prompt that fits its row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decision.h"
#include "core/error.h"
#include "core/question_options.h"
#include "json/value.h"
#include "models/nubo/model.h"
#include "models/nubo/prompt_ids.h"

namespace hemlat::nubo {

// The pad id when the tokenizer knows neither "<|im_end|>" nor "[PAD]".
inline constexpr std::int64_t kFallbackPadId = 248044;

// Answers every question; an empty list gives an empty map without touching the model. A
// question's temperature wins over `temperature` (the request's), which wins over the model's;
// any temperature below 1e-4 counts as 1e-4. The first failure ends the call with no answers:
//   Serialization  the state cannot be rendered;
//   Wire           "question <name>: <message>" for criteria that do not fit the kind, for option
//                  counts outside 1 to the number of codes ("questions must have 1 to 255
//                  options"), and for a row whose probabilities are not finite and positive;
//                  "encode: <message>" when the tokenizer fails; "nubo prompt exceeds the
//                  512-token limit (this ONNX build is fixed at seq 512)";
//   External       tensors, the run, a missing or unreadable "logits" output, and an output with
//                  fewer rows than questions or, for score and noul questions, fewer columns
//                  than options.
// Only reads the model; the caller serialises use of it.
Result<AnswerMap> nubo_decide(const NuboModel& model, const json::Value& state, const std::vector<Question>& questions,
                              std::optional<float> temperature);

// nubo_decide with the rows run in consecutive chunks of at most `token_budget` tokens (rows x
// 512; at least one row per chunk) instead of kRunTokenBudget; every chunk runs before any answer
// is read, and the answers do not depend on the chunking. nubo_decide is this with
// kRunTokenBudget.
Result<AnswerMap> nubo_decide_within(const NuboModel& model, const json::Value& state,
                                     const std::vector<Question>& questions, std::optional<float> temperature,
                                     std::size_t token_budget);

// The steps of nubo_decide, for callers that need one of them alone.

// The pad id of `tokenizer`: its id of "<|im_end|>", else of "[PAD]", else kFallbackPadId.
std::int64_t nubo_pad_id(const tok::Tokenizer& tokenizer);

// The chat prompt of one question: the shown state, the question's instructions (or "Choose the
// best matching option." when they are empty) and option k labelled with codes[k]. `codes` has at
// least as many entries as `options`.
std::string nubo_prompt(std::string_view state, const Question& question, const std::vector<std::string>& codes,
                        const OptionList& options);

// The three input tensors' contents, rows x kSequenceLength each, row by row.
struct NuboBatch {
  std::size_t rows = 0;
  std::vector<std::int64_t> input_ids;       // pad ids, then the prompt's ids ending at the last column
  std::vector<std::int64_t> attention_mask;  // 0 before the prompt, 1 on it
  std::vector<std::int64_t> mm_token_type_ids;  // all 0
};

// Encodes each prompt with special tokens and lays the ids out right-aligned. Errors (Wire):
// "encode: <message>" for the first prompt the tokenizer fails on, else the seq-512 message when
// a prompt has more than 512 ids.
Result<NuboBatch> nubo_encode_batch(const NuboModel& model, std::span<const std::string> prompts);

// The answer for one question from its options and its row of scores (column k scores option k;
// columns beyond the options are ignored) at `temperature`. Errors: Wire "probabilities must be
// finite and positive" (a NaN, +inf or an all -inf row), Wire "unknown question kind \"<kind>\"",
// External when a score or noul question has more options than the row has columns.
Result<Answer> nubo_answer(const Question& question, const OptionList& options, std::span<const float> row,
                           float temperature);

}  // namespace hemlat::nubo
