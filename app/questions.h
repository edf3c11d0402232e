// Reading the "questions" member of a decision request into the list of questions the library
// answers.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/decision.h"
#include "json/value.h"

namespace hemlat::app {

// One Question per member of the "questions" object, in key order (byte order of the names).
// The kind is "type" when that is a text, else inferred: criteria and instructions -> "choice",
// list criteria alone -> "score", instructions alone -> "noul" (a member holding null counts as
// present). Choice and score criteria are checked and kept unchanged; noul criteria are stored
// in their normalised form. The temperature is kept when it is a finite number, rounded to the
// nearest 32-bit float. The first failure is returned as a message and no list is returned.
// The criteria kept are moved out of `questions`.
std::expected<std::vector<Question>, std::string> parse_questions(json::Value questions);

}  // namespace hemlat::app
