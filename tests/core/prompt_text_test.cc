/*
 * Pins the exact output of the three prompt renderers for the same values. In every form objects
 * come out with sorted keys and numbers keep their request text. The plain forms differ only for
 * strings: value_to_prompt_text and the state form give the raw string, while
 * write_value_as_prompt_text quotes and escapes it. The state form indents containers two spaces
 * per level but leaves empty ones as [] or {}. A second test follows one value through
 * questions_to_wire_json to show that criteria keep the same number text and key order on the
 * wire.
 */
#include "core/prompt_text.h"

#include <gtest/gtest.h>

#include "core/wire.h"
#include "json/write.h"
#include "support/json_text.h"

namespace hemlat {
namespace {

using testing::json_of;

TEST(PromptText, Forms) {
  struct Case {
    json::Value value;
    const char* prompt;   // value_to_prompt_text
    const char* written;  // write_value_as_prompt_text
    const char* state;    // state_to_prompt_text
  };
  // In the first row a top-level string keeps its real newline in the prompt and state forms but
  // becomes a JSON literal in the written form; the last row shows that an empty string becomes ""
  // only when written.
  const Case cases[] = {
      {json::Value("line one\nline two"), "line one\nline two", "\"line one\\nline two\"",
       "line one\nline two"},
      {json_of(R"([1, "x", null])"), R"([1, "x", null])", R"([1, "x", null])",
       "[\n  1,\n  \"x\",\n  null\n]"},
      {json_of(R"({"b": 2, "a": "s"})"), R"({"a": "s", "b": 2})", R"({"a": "s", "b": 2})",
       "{\n  \"a\": \"s\",\n  \"b\": 2\n}"},
      {json_of("[]"), "[]", "[]", "[]"},
      {json_of("{}"), "{}", "{}", "{}"},
      {json_of(R"({"k": []})"), R"({"k": []})", R"({"k": []})", "{\n  \"k\": []\n}"},
      {json_of(R"([{"b": [true], "a": {}}, false])"), R"([{"a": {}, "b": [true]}, false])",
       R"([{"a": {}, "b": [true]}, false])",
       "[\n  {\n    \"a\": {},\n    \"b\": [\n      true\n    ]\n  },\n  false\n]"},
      {json_of(R"([1.50, 1E3, -0])"), "[1.50, 1E3, -0]", "[1.50, 1E3, -0]", "[\n  1.50,\n  1E3,\n  -0\n]"},
      {json_of("[\"a\\u0001\\\"\\\\\", \"/\u00e9\"]"), "[\"a\\u0001\\\"\\\\\", \"/\u00e9\"]",
       "[\"a\\u0001\\\"\\\\\", \"/\u00e9\"]", "[\n  \"a\\u0001\\\"\\\\\",\n  \"/\u00e9\"\n]"},
      {json_of(R"({"x\ty": "q\""})"), R"({"x\ty": "q\""})", R"({"x\ty": "q\""})",
       "{\n  \"x\\ty\": \"q\\\"\"\n}"},
      {json_of("null"), "null", "null", "null"},
      {json_of("true"), "true", "true", "true"},
      {json_of("1.50"), "1.50", "1.50", "1.50"},
      {json::Value(""), "", "\"\"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_to_prompt_text(c.value), c.prompt);
    EXPECT_EQ(write_value_as_prompt_text(c.value), c.written);
    auto state = state_to_prompt_text(c.value);
    // ASSERT ends the case before the dereference below when no state text was produced.
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.state);
  }
}

// Numbers read from a request keep their text and objects come out sorted in every writer that
// passes the state or criteria on.
TEST(PromptText, RequestNumbersAndKeyOrderSurviveEveryWriter) {
  // The 30-digit integer is too large for 64-bit integers, and 1.50 and 1E3 are not in canonical
  // form, so matching them below shows the text is kept rather than reparsed.
  const json::Value state = json_of(
      R"({"z": {"y": 1.50, "x": 1E3}, "m": 123456789012345678901234567890, "a": [{"d": 1, "c": 2}]})");

  EXPECT_EQ(write_value_as_prompt_text(state),
            R"({"a": [{"c": 2, "d": 1}], "m": 123456789012345678901234567890, "z": {"x": 1E3, "y": 1.50}})");
  EXPECT_EQ(*state_to_prompt_text(state),
            "{\n"
            "  \"a\": [\n"
            "    {\n"
            "      \"c\": 2,\n"
            "      \"d\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"m\": 123456789012345678901234567890,\n"
            "  \"z\": {\n"
            "    \"x\": 1E3,\n"
            "    \"y\": 1.50\n"
            "  }\n"
            "}");

  Question q;
  q.name = "q";
  q.kind = "choice";
  q.criteria = state;
  // The wire form is compact, and the question's own keys are sorted as well: criteria,
  // instructions, type.
  EXPECT_EQ(json::write_compact(questions_to_wire_json({q})),
            R"({"q":{"criteria":{"a":[{"c":2,"d":1}],"m":123456789012345678901234567890,)"
            R"("z":{"x":1E3,"y":1.50}},"instructions":"","type":"choice"}})");
}

}  // namespace
}  // namespace hemlat
