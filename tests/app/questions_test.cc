/*
 * Checks that parse_questions turns a JSON object of named questions into Question records sorted
 * by name, infers or checks each question's kind, and validates its criteria, or else returns one
 * error message. Each accepted case is flattened by summary into one line per question and
 * compared as a list. Each rejected case is compared by its exact message.
 */
#include "questions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/write.h"
#include "support/json_text.h"

namespace hemlat::app {
namespace {

using testing::json_of;

// A parsed question in one line: name, kind, instructions, temperature, criteria.
std::string summary(const Question& q) {
  // Fields are joined with '|', so an empty instructions string still keeps its slot, as in
  // "B|noul||-|-". A '-' marks an absent temperature or absent criteria.
  std::string out = q.name + "|" + q.kind + "|" + q.instructions + "|";
  // std::to_string prints six decimals, so a temperature of 0.5 shows as "0.500000".
  out += q.temperature ? std::to_string(*q.temperature) : "-";
  out += "|";
  // The compact writer prints object keys in sorted order and numbers in their source text, so
  // {"b":"x","a":null} comes back as {"a":null,"b":"x"} and 1.50E0 stays 1.50E0.
  out += q.criteria ? json::write_compact(*q.criteria) : "-";
  return out;
}

TEST(ParseQuestions, Accepted) {
  struct Case {
    const char* questions;
    std::vector<std::string> want;
  };
  // Results follow the byte order of the names, so "B" sorts before "a". The cases also show how a
  // present "instructions" key, even a null one, steers inference: with criteria it gives choice,
  // on its own it gives noul, and criteria without it give score. A non-string type is ignored. A
  // temperature that is not a finite number, including 1e400, is dropped rather than rejected.
  const Case cases[] = {
      {"{}", {}},
      {R"({"b":{"type":"noul"},"a":{"type":"noul"},"B":{"type":"noul"}})",
       {"B|noul||-|-", "a|noul||-|-", "b|noul||-|-"}},
      // Inference: criteria with instructions is a choice, whatever the criteria's form.
      {R"({"q":{"criteria":["x","y"],"instructions":"pick"}})", {R"(q|choice|pick|-|["x","y"])"}},
      {R"({"q":{"criteria":{"x":null},"instructions":null}})", {R"(q|choice||-|{"x":null})"}},
      {R"({"q":{"criteria":["low",{"what":1}]}})", {R"(q|score||-|["low",{"what":1}])"}},
      {R"({"q":{"instructions":null}})", {"q|noul||-|-"}},
      {R"({"q":{"instructions":"is it?","type":5}})", {"q|noul|is it?|-|-"}},
      // An explicit type wins over the inference.
      {R"({"q":{"type":"score","criteria":["a"],"instructions":"rate"}})", {R"(q|score|rate|-|["a"])"}},
      {R"({"q":{"type":"choice","criteria":{"b":"x","a":null}}})", {R"(q|choice||-|{"a":null,"b":"x"})"}},
      // Noul criteria are stored normalised; null criteria are none.
      {R"({"q":{"type":"noul","criteria":{"TRUE":1.50E0,"False":null}}})",
       {R"(q|noul||-|{"false":null,"true":1.50E0})"}},
      {R"({"q":{"type":"noul","criteria":null}})", {"q|noul||-|-"}},
      // Temperatures: finite numbers only.
      {R"({"a":{"type":"noul","temperature":0.5},"b":{"type":"noul","temperature":"0.5"},)"
       R"("c":{"type":"noul","temperature":1e400},"d":{"type":"noul","temperature":null}})",
       {"a|noul||0.500000|-", "b|noul||-|-", "c|noul||-|-", "d|noul||-|-"}},
  };
  for (const Case& c : cases) {
    auto got = parse_questions(json_of(c.questions));
    ASSERT_TRUE(got) << got.error() << " in " << c.questions;
    std::vector<std::string> lines;
    for (const Question& q : *got) lines.push_back(summary(q));
    EXPECT_EQ(lines, c.want) << c.questions;
  }
}

TEST(ParseQuestions, TemperatureIsTheNearest32BitFloat) {
  auto got = parse_questions(json_of(R"({"q":{"type":"noul","temperature":0.1}})"));
  ASSERT_TRUE(got);
  // 0.1 has no exact binary form, so the stored value equals the float 0.1f, not the double 0.1.
  EXPECT_EQ(got->front().temperature, 0.1f);
  got = parse_questions(json_of(R"({"q":{"type":"noul","temperature":1e39}})"));
  ASSERT_TRUE(got);
  // 1e39 is finite as a double and so is accepted, but it exceeds the largest float and narrows to
  // infinity.
  EXPECT_TRUE(std::isinf(*got->front().temperature));
}

TEST(ParseQuestions, Rejected) {
  struct Case {
    const char* questions;
    const char* message;
  };
  // Each message is the first failure met. In the inferred-choice case, "a" is reported before "b"
  // because object keys are checked in sorted order.
  const Case cases[] = {
      {"[]", "missing \"questions\" object"},
      {"null", "missing \"questions\" object"},
      {R"({"q":"noul"})", "question \"q\" must be an object"},
      {R"({"q":{}})", "question \"q\" missing \"type\""},
      {R"({"q":{"criteria":{"a":null}}})", "question \"q\" missing \"type\""},
      {R"({"q":{"criteria":null}})", "question \"q\" missing \"type\""},
      {R"({"q":{"type":"Choice","criteria":{}}})", "question \"q\" has unknown type \"Choice\""},
      {R"({"q":{"type":""}})", "question \"q\" has unknown type \"\""},
      {R"({"q":{"type":"choice"}})", "question \"q\" needs criteria"},
      {R"({"q":{"type":"choice","criteria":null}})", "choice \"criteria\" must be an object or an array"},
      {R"({"q":{"type":"choice","criteria":[1]}})", "choice names in list form must be strings"},
      {R"({"q":{"criteria":{"b":2,"a":1},"instructions":""}})",
       "choice \"a\" description must be a string or null"},
      {R"({"q":{"type":"score"}})", "question \"q\" needs criteria list"},
      {R"({"q":{"type":"score","criteria":null}})", "question \"q\" needs criteria list"},
      {R"({"q":{"type":"score","criteria":{"0":"a"}}})", "question \"q\" needs criteria list"},
      {R"({"q":{"criteria":["a",3]}})", "score criteria items must be strings or objects"},
      {R"({"q":{"type":"noul","criteria":[]}})", "question \"q\": noul \"criteria\" must be an object"},
      {R"({"q":{"type":"noul","criteria":{"yes":1}}})",
       "question \"q\": noul criteria key \"yes\" must be \"true\" or \"false\""},
      {R"({"q":{"type":"noul","criteria":{"TRUE":1,"true":2}}})",
       "question \"q\": noul criteria has both \"TRUE\" and \"true\" keys"},
      // The first failing question in key order ends the call, even after a valid one.
      {R"({"a":{"type":"noul"},"c":{},"b":5})", "question \"b\" must be an object"},
  };
  for (const Case& c : cases) {
    auto got = parse_questions(json_of(c.questions));
    ASSERT_FALSE(got) << c.questions;
    EXPECT_EQ(got.error(), c.message) << c.questions;
  }
}

}  // namespace
}  // namespace hemlat::app
