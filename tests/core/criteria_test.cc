/*
 * Tests the criteria checks for the three question kinds, plus the helpers that read noul criteria
 * and list criteria keys. Each result is compared with an expected message, normalised JSON text
 * or map. The checks return either success or an error string, and the loops fold that into one
 * string so that a pass compares equal to an empty want.
 */
#include "core/criteria.h"

#include <gtest/gtest.h>

#include "json/write.h"
#include "support/json_text.h"

namespace hemlat {
namespace {

using testing::json_of;

// An empty `want` means the check passes.
struct CheckCase {
  const char* criteria;
  const char* want;
};

TEST(ChoiceCriteria, Check) {
  // Choice criteria are either an object whose values are strings or null, or an array of strings.
  // Object errors name the first bad key in sorted order, so "a" is reported even when "b" is also
  // bad.
  const CheckCase cases[] = {
      {"{}", ""},
      {"[]", ""},
      {R"({"a":null,"b":"text"})", ""},
      {R"(["a","b"])", ""},
      {"null", "choice \"criteria\" must be an object or an array"},
      {"true", "choice \"criteria\" must be an object or an array"},
      {"1", "choice \"criteria\" must be an object or an array"},
      {R"("a")", "choice \"criteria\" must be an object or an array"},
      {R"(["a",1])", "choice names in list form must be strings"},
      {R"(["a",null])", "choice names in list form must be strings"},
      {R"({"b":1,"a":2})", "choice \"a\" description must be a string or null"},
      {R"({"B":"x","a":{}})", "choice \"a\" description must be a string or null"},
  };
  for (const CheckCase& c : cases) {
    auto got = check_choice_criteria(json_of(c.criteria));
    EXPECT_EQ(got ? "" : got.error(), c.want) << c.criteria;
  }
}

TEST(ScoreCriteria, Check) {
  const CheckCase cases[] = {
      {"[]", ""},
      {R"(["low",{"what":3},{"what":"x","examples":[1,"e"]},{}])", ""},
      {R"(["low",1])", "score criteria items must be strings or objects"},
      {R"([true])", "score criteria items must be strings or objects"},
      {R"([null])", "score criteria items must be strings or objects"},
      {R"([["nested"]])", "score criteria items must be strings or objects"},
  };
  for (const CheckCase& c : cases) {
    // Only arrays are passed here, since check_score_criteria takes the array itself. Items must
    // be strings or objects, and an object's contents are not checked, so {"what":3} passes.
    auto got = check_score_criteria(json_of(c.criteria).as_array());
    EXPECT_EQ(got ? "" : got.error(), c.want) << c.criteria;
  }
}

TEST(NoulCriteria, Read) {
  struct Case {
    const char* criteria;  // nullptr: absent
    const char* want;      // normalised form in compact JSON, "none", or the message
  };
  // Keys match true or false in any letter case and are stored lower-cased, while values are kept
  // as they are. Keys are visited in sorted order, so "False" and "fALSE" clash before "yes" is
  // reached. A key with a leading space is not trimmed.
  const Case cases[] = {
      {nullptr, "none"},
      {"null", "none"},
      {"{}", "{}"},
      {R"({"True":[1],"false":{"b":2}})", R"({"false":{"b":2},"true":[1]})"},
      {R"({"FaLsE":null})", R"({"false":null})"},
      {R"({"TRUE":1,"true":2})", "noul criteria has both \"TRUE\" and \"true\" keys"},
      {R"({"False":1,"fALSE":2,"yes":3})", "noul criteria has both \"False\" and \"fALSE\" keys"},
      {R"({"yes":1})", "noul criteria key \"yes\" must be \"true\" or \"false\""},
      {R"({" true":1})", "noul criteria key \" true\" must be \"true\" or \"false\""},
      {"[]", "noul \"criteria\" must be an object"},
      {R"("true")", "noul \"criteria\" must be an object"},
  };
  for (const Case& c : cases) {
    const json::Value value = c.criteria ? json_of(c.criteria) : json::Value();
    auto got = read_noul_criteria(c.criteria ? &value : nullptr);
    std::string text;
    if (!got)
      text = got.error();
    else
      text = *got ? json::write_compact(**got) : "none";
    EXPECT_EQ(text, c.want) << (c.criteria ? c.criteria : "absent");
  }
}

TEST(NoulCriteria, Texts) {
  using Map = std::unordered_map<std::string, std::string>;
  struct Case {
    const char* criteria;
    Map want;
  };
  // Empty-string and null values are left out of the map, but whitespace-only text is kept.
  // Non-string values are written as JSON with spaced separators and sorted keys, and numbers keep
  // their source text, such as 1.50.
  const Case cases[] = {
      {"null", {}},
      {R"({"true":"","false":null})", {}},
      {R"({"TRUE":"  ","false":"it is not"})", {{"true", "  "}, {"false", "it is not"}}},
      {R"({"true":1.50,"false":{"b":"x","a":[1]}})",
       {{"true", "1.50"}, {"false", R"({"a": [1], "b": "x"})"}}},
  };
  for (const Case& c : cases) {
    const json::Value value = json_of(c.criteria);
    auto got = noul_criteria_texts(&value);
    ASSERT_TRUE(got) << c.criteria;
    EXPECT_EQ(*got, c.want) << c.criteria;
  }
  EXPECT_TRUE(noul_criteria_texts(std::optional<json::Value>())->empty());
  const json::Value bad = json_of(R"({"maybe":1})");
  EXPECT_EQ(noul_criteria_texts(&bad).error(), "noul criteria key \"maybe\" must be \"true\" or \"false\"");
}

TEST(CriteriaKeys, ObjectKeysInKeyOrderOnly) {
  // Only object keys are listed, in byte order, so "C" comes before "a". Arrays, JSON null and an
  // absent value all give an empty list.
  EXPECT_EQ(criteria_keys(std::optional<json::Value>(json_of(R"({"b":1,"a":2,"C":3})"))),
            (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_TRUE(criteria_keys(std::optional<json::Value>(json_of(R"(["a","b"])"))).empty());
  EXPECT_TRUE(criteria_keys(std::optional<json::Value>(json::Value())).empty());
  EXPECT_TRUE(criteria_keys(std::optional<json::Value>()).empty());
}

}  // namespace
}  // namespace hemlat
