/*
 * Checks question_options, which turns a question's kind and criteria into parallel lists of
 * option names and descriptions, and noul_option_label, which gives the text for one boolean
 * option. A choice reads an object and lists its keys in sorted order. A score reads an array and
 * names each level by its index. A noul question always offers false and true, with default labels
 * that the criteria may replace. Non-string values are shown as spaced compact JSON, and the
 * failure table fixes the exact message for each wrong shape or unknown kind.
 */
#include "core/question_options.h"

#include <gtest/gtest.h>

#include "support/json_text.h"

namespace hemlat {
namespace {

using testing::json_of;

Question question(std::string kind, const char* criteria) {
  // Every field is named so each call starts with empty criteria; criteria text is parsed in only
  // when it is not null.
  Question q{.name = "q", .kind = std::move(kind), .instructions = {}, .temperature = {}, .criteria = {}};
  if (criteria != nullptr) q.criteria = json_of(criteria);
  return q;
}

TEST(QuestionOptions, Lists) {
  struct Case {
    const char* kind;
    const char* criteria;  // nullptr: absent
    std::vector<std::string> names;
    std::vector<std::string> descriptions;
  };
  // A null choice value is described by its name alone, while a string value adds ": " and the
  // text even when it is empty, as "e: " shows; eleven score levels are named 0 to 10 in array
  // order.
  const Case cases[] = {
      {"choice", R"({"b":"second","a":null})", {"a", "b"}, {"a", "b: second"}},
      {"choice",
       R"({"n":1.50,"o":{"y":"t","x":[1]},"e":""})",
       {"e", "n", "o"},
       {"e: ", "n: 1.50", R"(o: {"x": [1], "y": "t"})"}},
      {"choice", "{}", {}, {}},
      {"score",
       R"(["low",{"what":"high","examples":["x"]}])",
       {"0", "1"},
       {"low", R"({"examples": ["x"], "what": "high"})"}},
      {"score",
       R"(["a","b","c","d","e","f","g","h","i","j","k"])",
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      {"noul", nullptr, {"false", "true"}, {"No / false", "Yes / true"}},
      {"noul", "null", {"false", "true"}, {"No / false", "Yes / true"}},
      {"noul", R"({"true":"it holds"})", {"false", "true"}, {"No / false", "it holds"}},
      {"noul", R"({"false":"","true":null})", {"false", "true"}, {"", "Yes / true"}},
      {"noul", R"({"false":["a",2]})", {"false", "true"}, {R"(["a", 2])", "Yes / true"}},
  };
  for (const Case& c : cases) {
    auto got = question_options(question(c.kind, c.criteria));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->names, c.names) << c.kind << " " << (c.criteria ? c.criteria : "absent");
    EXPECT_EQ(got->descriptions, c.descriptions) << c.kind << " " << (c.criteria ? c.criteria : "absent");
  }
}

TEST(QuestionOptions, Failures) {
  struct Case {
    const char* kind;
    const char* criteria;
    const char* message;
  };
  // Kinds match case-sensitively, and a score needs an array with at least two entries.
  const Case cases[] = {
      {"choice", nullptr, "choice needs criteria"},
      {"choice", R"(["a","b"])", "choice \"criteria\" must be an object"},
      {"choice", "null", "choice \"criteria\" must be an object"},
      {"score", nullptr, "score needs criteria"},
      {"score", R"({"0":"a","1":"b"})", "score \"criteria\" must be an array"},
      {"score", "[]", "score needs at least two levels"},
      {"score", R"(["only"])", "score needs at least two levels"},
      {"noul", "[]", "noul \"criteria\" must be an object"},
      {"noul", R"("yes")", "noul \"criteria\" must be an object"},
      {"Choice", R"({"a":null})", "unknown question kind \"Choice\""},
      {"", nullptr, "unknown question kind \"\""},
  };
  for (const Case& c : cases) {
    auto got = question_options(question(c.kind, c.criteria));
    ASSERT_FALSE(got) << c.kind;
    EXPECT_EQ(got.error(), c.message);
  }
}

// Only a missing key or a JSON null falls back to the default label; an empty string is kept, and
// an object is written as spaced JSON.
TEST(NoulOptionLabel, DefaultsOnlyForMissingOrNull) {
  const json::Value criteria = json_of(R"({"false":null,"true":{"b":1}})");
  EXPECT_EQ(noul_option_label(criteria.as_object(), "false"), "No / false");
  EXPECT_EQ(noul_option_label(criteria.as_object(), "true"), R"({"b": 1})");
  EXPECT_EQ(noul_option_label(json::Object{}, "true"), "Yes / true");
  EXPECT_EQ(noul_option_label(json_of(R"({"true":""})").as_object(), "true"), "");
}

}  // namespace
}  // namespace hemlat
