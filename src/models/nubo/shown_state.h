// The state as nubo's prompts show it.
#pragma once

#include <string>

#include "core/error.h"
#include "json/value.h"

namespace hemlat::nubo {

// The state's prompt text (state_to_prompt_text) read back as JSON: when that text is a JSON
// document, the document's value_to_prompt_text; otherwise the text itself. A string state is
// parsed so (its characters may be a JSON document); any other state is written straight in the
// one-line prompt form whenever that provably gives the same text, without the indented text or
// the parse. Errors: those of state_to_prompt_text.
Result<std::string> nubo_shown_state(const json::Value& state);

}  // namespace hemlat::nubo
