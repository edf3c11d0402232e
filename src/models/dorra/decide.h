// Answers the questions of one decision request with the dorra model.
//
// The model scores exactly two options per row, so every question becomes rows of two: a noul
// question its two outcomes, a score question its two levels, a choice question its two options,
// and a choice question with three or more options one row per pair of options, whose results
// are averaged. All rows go to the model in one run, or in consecutive runs of a bounded number
// of tokens when there are more.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/decision.h"
#include "core/error.h"
#include "json/value.h"
#include "models/dorra/model.h"

namespace hemlat::dorra {

// Answers every question, one map entry per question name. All questions are planned (their
// options built and rows encoded) before anything runs; the first failing question ends the call
// with no answers. A question's temperature wins over the request's, which wins over the model's
// temperature for the kind; a given temperature is used as is, 0 included.
// Errors: `External` for a bad kind or criteria and for run failures, `Wire` for a single-row
// question whose row does not hold exactly two markers. The rows run in order in chunks of at
// most `token_budget` tokens (rows x the chunk's longest row; a longer row runs alone), one
// chunk when they all fit; the answers do not depend on the chunking. If a chunk's batched run
// fails and the request has several rows, each row of the chunk is run alone before giving up.
// Only reads the model; the caller serialises use of it.
Result<AnswerMap> dorra_decide_within(const DorraModel& model, const json::Value& state,
                                      const std::vector<Question>& questions, std::optional<float> temperature,
                                      std::size_t token_budget);

// dorra_decide_within with kRunTokenBudget tokens per run.
Result<AnswerMap> dorra_decide(const DorraModel& model, const json::Value& state,
                               const std::vector<Question>& questions, std::optional<float> temperature);

// A choice answer: the first option with the largest probability (a NaN never wins), each name
// with its probability rounded to four decimals, and the entropy confidence over `option_count`.
// Names and probabilities are paired by index up to the shorter list; a best index without a
// name gives the empty choice.
Answer::Choice dorra_choice_answer(std::span<const std::string> names, std::span<const float> probabilities,
                                   std::size_t option_count);

}  // namespace hemlat::dorra
