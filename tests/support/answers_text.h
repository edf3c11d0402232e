// Answers written as the wire's JSON text, so that tests compare whole answer maps at once.
#pragma once

#include <string>

#include "core/decision.h"
#include "core/wire.h"
#include "json/write.h"

namespace hemlat::testing {

// The answers as the response object's text; every number is written from its 32-bit value, so
// equal texts mean equal numbers.
inline std::string answers_text(AnswerMap answers) {
  Decision decision;
  decision.answers = std::move(answers);
  return json::write_compact(decision_to_wire_json(std::move(decision)));
}

}  // namespace hemlat::testing
