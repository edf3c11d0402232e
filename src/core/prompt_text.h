// JSON values as the local models read them inside their prompts.
//
// Numbers keep the decimal text they were read with (1.50 stays 1.50, 1E3 stays 1E3); object
// members come in ascending byte order of their keys. Pure functions, safe on any thread.
#pragma once

#include <string>

#include "core/error.h"
#include "json/value.h"

namespace hemlat {

// A string gives its characters unchanged (no quotes, no escapes, line breaks kept); any other
// value gives write_value_as_prompt_text(value).
std::string value_to_prompt_text(const json::Value& value);

// The one-line prompt form: scalars as in JSON, strings as JSON strings (quoted and escaped at
// every depth), arrays as [a, b], objects as {"k": v, "l": w} with ", " and ": " separators.
void write_value_as_prompt_text(const json::Value& value, std::string& out);
std::string write_value_as_prompt_text(const json::Value& value);

// The request state: a string as its bare characters, any other value as JSON indented by two
// blanks per level. A failure of the JSON writer would be reported as Error::Kind::Serialization;
// writing into memory does not fail in practice.
Result<std::string> state_to_prompt_text(const json::Value& state);

}  // namespace hemlat
