/*
 * Checks that the three PromptTextSource streams, made by for_state, for_value and one_line, yield
 * exactly the text of their whole-string renderers: state_to_prompt_text, value_to_prompt_text and
 * write_value_as_prompt_text. Each value is read back through read_in_pieces at several read
 * sizes, so a stream that drops, repeats or reorders bytes at a piece boundary shows up as a
 * mismatch. The values cover scalars, empty and nested containers, escapes, non-ASCII text, deep
 * nesting, and strings long enough to span many reads.
 */
#include "core/prompt_source.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>

#include "core/prompt_text.h"
#include "json/write.h"
#include "support/json_text.h"
#include "support/read_pieces.h"

namespace hemlat {
namespace {

using testing::json_of;
using testing::read_in_pieces;

// `depth` arrays around `inner`, as JSON text.
std::string nested(std::size_t depth, const std::string& inner) {
  // With depth 2 and inner "x" this gives [[x]]; an empty inner leaves only the brackets, which is
  // still valid JSON as nested empty arrays.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Each source gives the text of its whole renderer, whatever the size of the reads.
TEST(PromptTextSource, GivesTheRenderersText) {
  // Ten thousand plain bytes surround characters that need escaping and some non-ASCII bytes, so
  // those characters fall well past the first 4096-byte read.
  const std::string long_text = std::string(5000, 'x') + "\"\\\n\x01\xc3\xa9" + std::string(5000, 'y');
  const json::Value values[] = {
      json_of("null"),
      json_of("true"),
      json_of("1.50"),
      json_of("1E3"),
      json_of("[]"),
      json_of("{}"),
      json_of(R"({"k": [], "l": {}, "m": [{}]})"),
      json_of(R"([1.50, 1E3, -0, 123456789012345678901234567890, false, null])"),
      json_of(R"({"b": {"y": [true, {"z": null}], "x": "s"}, "a": [[1], [2, [3]]]})"),
      json_of("[\"a\\u0001\\\"\\\\\\t\", \"/\u00e9\u20ac\U0001F600\", {\"k\\ney\": \"q\\\"\"}]"),
      json_of(nested(126, R"({"deep": ["a", 1]})")),
      json_of(nested(128, "")),
      json::Value(""),
      json::Value("line one\nline two \"quoted\" \u00e9"),
      json::Value("{\"a\": [1, 2]}"),
      json::Value(long_text),
      json::Value(json::Array{json::Value(long_text), json::Object{{long_text, json::Value(json::Number{"-1.5e-7"})}}}),
  };
  // The sizes are single bytes, an odd small size, 4096, and the largest size_t, so one request
  // can cover the whole text.
  const std::size_t sizes[] = {1, 3, 4096, std::numeric_limits<std::size_t>::max()};
  for (const json::Value& value : values) {
    const std::string compact = json::write_compact(value);
    SCOPED_TRACE(compact.substr(0, 200));
    for (const std::size_t want : sizes) {
      SCOPED_TRACE(want);
      auto state = PromptTextSource::for_state(value);
      // The state text is dereferenced without a check, so every value in the table must render as
      // a state.
      EXPECT_EQ(read_in_pieces(state, want), *state_to_prompt_text(value));
      auto shown = PromptTextSource::for_value(value);
      EXPECT_EQ(read_in_pieces(shown, want), value_to_prompt_text(value));
      auto line = PromptTextSource::one_line(value);
      EXPECT_EQ(read_in_pieces(line, want), write_value_as_prompt_text(value));
    }
  }
}

}  // namespace
}  // namespace hemlat
