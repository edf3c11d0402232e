// Reading JSON text into a Value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace hemlat::json {

// Deepest nesting of arrays and objects accepted; deeper input is a parse error.
inline constexpr int kMaxDepth = 128;

// Parses one JSON document. Numbers keep their text; for duplicate keys the last one wins.
// Errors (a message text): empty input, syntax errors, trailing non-space text, invalid UTF-8,
// lone surrogates in \u escapes, nesting deeper than kMaxDepth.
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace hemlat::json
