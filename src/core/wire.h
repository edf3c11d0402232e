// The JSON forms that cross the library's edge: the decision response, the questions object sent
// to remote services, and the answers and usage read from a remote service's reply.
//
// All functions are pure; they may run on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/decision.h"
#include "core/error.h"
#include "json/value.h"

namespace hemlat {

// The response object: "answers", "backend", "model" and, when the decision has usage, "usage".
// Answer numbers are written from their 32-bit values, the cost from its 64-bit value, token
// counts as plain integers; non-finite numbers become null. Takes the decision over (its texts
// and maps are moved into the result). Never fails.
json::Value decision_to_wire_json(Decision decision);

// The questions object for remote services: per question name an object with "criteria" (only
// when the question has criteria, copied unchanged), "instructions" and "type". A question's
// temperature is never sent. Never fails.
json::Value questions_to_wire_json(const std::vector<Question>& questions);

// Reads one answer per asked question from a successful reply body, in the order of
// `questions`; the first failure ends the call (nothing partial is returned). Answers for
// questions that were not asked are ignored. Failures:
//   MissingAnswers  the body has no "answers" object
//   MissingAnswer   an asked question has no entry
//   Wire            a noul answer without a numeric "noul"; an unknown answer "type"
//   External        (a plain message) a choice without a text "choice", a score without a
//                   numeric "score", malformed "probabilities" or "legend"
Result<AnswerMap> read_answers(const json::Value& body, const std::vector<Question>& questions);

// Reads an object of numbers into 32-bit floats (rounded from their 64-bit reading; beyond the
// 32-bit range they become infinite). Fails on a non-object, or names the first member in key
// order whose value is not a finite number.
std::expected<ProbabilityMap, std::string> read_number_map(const json::Value& value);

// The reply body's "usage" object; none when it is absent or not an object. Token counts that
// are not plain decimal integers read as 0, a cost that is not a finite number as 0.0.
std::optional<Usage> read_usage(const json::Value& body);

}  // namespace hemlat
