// Answers the questions of one decision request with the pell model.
#pragma once

#include <optional>
#include <vector>

#include "core/decision.h"
#include "core/error.h"
#include "json/value.h"
#include "models/pell/model.h"

namespace hemlat::pell {

// Answers every question in order; the first failing question ends the call with its error and
// no answers. A question's temperature wins over the request's, which wins over the model's
// calibration temperature. Problems with a question's kind or criteria are `Wire` errors; model
// failures (encoding, run, logits) are `External`; a state that cannot be rendered is
// `Serialization`. Only reads the model; the caller serialises use of it.
Result<AnswerMap> pell_decide(const PellModel& model, const json::Value& state, const std::vector<Question>& questions,
                              std::optional<float> temperature);

}  // namespace hemlat::pell
