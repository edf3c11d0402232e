/*
 * Checks the wire layer, which turns decisions and questions into JSON and reads model answers
 * back. For decision_to_wire_json and questions_to_wire_json the tests fix the exact compact
 * output, with object keys sorted. For read_answers, read_number_map and read_usage they fix each
 * error kind and message and the defaults that are filled in. Reading walks the questions in list
 * order and uses each question's kind unless the answer names its own type, so the order of the
 * list decides which failure is reported first.
 */
#include "core/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/write.h"
#include "support/json_text.h"

namespace hemlat {
namespace {

using testing::json_of;

// Only name and kind are set; every other field keeps Question's defaults.
Question question(std::string name, std::string kind) {
  Question q;
  q.name = std::move(name);
  q.kind = std::move(kind);
  return q;
}

TEST(DecisionToWire, KeysSortedUsageLast) {
  Decision d;
  d.model = "pell-1.0.0";
  d.backend = "local";
  // With no usage and no answers, "answers" is still written as an empty object and "usage" is
  // left out.
  EXPECT_EQ(json::write_compact(decision_to_wire_json(d)),
            R"({"answers":{},"backend":"local","model":"pell-1.0.0"})");

  // The cost 0.000001 is written as 1e-6, while a float probability of the same size is written as
  // 0.000001, and a NaN probability becomes null.
  d.usage = Usage{12, 3, 0.000001};
  d.answers.emplace("z", Answer{Answer::Noul{1.0f}});
  d.answers.emplace("a", Answer{Answer::Choice{"yes", 0.1f, {{"yes", 0.000001f}, {"no", NAN}}}});
  // "usage" comes last because top-level keys are sorted: answers, backend, model, usage.
  EXPECT_EQ(
      json::write_compact(decision_to_wire_json(d)),
      R"({"answers":{)"
      R"("a":{"choice":"yes","confidence":0.1,"probabilities":{"no":null,"yes":0.000001},"type":"choice"},)"
      R"("z":{"noul":1.0,"type":"noul"}},)"
      R"("backend":"local","model":"pell-1.0.0",)"
      R"("usage":{"cost":1e-6,"input_tokens":12,"output_tokens":3}})");
}

TEST(DecisionToWire, ScoreLevelKeysSortAsText) {
  // The fields are score, confidence, probabilities and legend, and the two values need exponent
  // notation.
  Answer::Score s{2e13f, 1e-7f, {}, {}};
  for (int k = 0; k <= 10; ++k) {
    s.probabilities[std::to_string(k)] = 0.25f;
    s.legend[std::to_string(k)] = "L" + std::to_string(k);
  }
  Decision d;
  d.answers.emplace("q", Answer{std::move(s)});
  const json::Value out = decision_to_wire_json(std::move(d));
  const json::Value& q = *out.find("answers")->find("q");
  std::string legend_keys, prob_keys;
  for (const auto& [k, v] : q.find("legend")->as_object()) legend_keys += k + ",";
  for (const auto& [k, v] : q.find("probabilities")->as_object()) prob_keys += k + ",";
  // Keys sort as text, so 10 falls between 1 and 2.
  EXPECT_EQ(legend_keys, "0,1,10,2,3,4,5,6,7,8,9,");
  EXPECT_EQ(prob_keys, legend_keys);
  EXPECT_EQ(q.find("legend")->find("10")->as_string(), "L10");
  // Large and small floats are written in exponent notation, and the large one has an explicit
  // plus sign.
  EXPECT_EQ(q.find("score")->number_text(), "2e+13");
  EXPECT_EQ(q.find("confidence")->number_text(), "1e-7");
  EXPECT_EQ(q.find("type")->as_string(), "score");
}

// Temperature is set but never written, criteria appear only on the question that has them, and
// the output is sorted by name, not by list order.
TEST(QuestionsToWire, CriteriaOnlyWhenPresentNoTemperature) {
  Question plain = question("b", "noul");
  plain.temperature = 0.5f;
  Question with = question("a", "choice");
  with.instructions = "pick";
  with.criteria = json_of(R"({"y":null,"x":"ex"})");
  EXPECT_EQ(json::write_compact(questions_to_wire_json({plain, with})),
            R"({"a":{"criteria":{"x":"ex","y":null},"instructions":"pick","type":"choice"},)"
            R"("b":{"instructions":"","type":"noul"}})");
  // An empty question list still gives an empty object.
  EXPECT_EQ(json::write_compact(questions_to_wire_json({})), "{}");
}

TEST(ReadAnswers, Failures) {
  struct Case {
    const char* body;
    std::vector<Question> questions;
    Error::Kind kind;
    const char* display;
  };
  const std::vector<Question> one_noul{question("q", "noul")};
  const std::vector<Question> one_choice{question("q", "choice")};
  const std::vector<Question> one_score{question("q", "score")};
  // Error kinds follow the layer. A missing or non-object "answers" is MissingAnswers, and an
  // absent key is MissingAnswer. A noul value that is not a usable number, including the
  // out-of-range 1e400, is Wire with the malformed-payload prefix, as is an unknown type. Faults
  // inside choice or score fields are External and carry the reader's own message. An explicit
  // type overrides the question's kind.
  const Case cases[] = {
      {R"([1])", {}, Error::Kind::MissingAnswers, "response has no \"answers\" object"},
      {R"({})", {}, Error::Kind::MissingAnswers, "response has no \"answers\" object"},
      {R"({"answers":[]})", one_noul, Error::Kind::MissingAnswers, "response has no \"answers\" object"},
      {R"({"answers":{"other":{"noul":1}}})", one_noul, Error::Kind::MissingAnswer,
       "answer missing for question \"q\""},
      {R"({"answers":{"q":{"noul":"1"}}})", one_noul, Error::Kind::Wire,
       "malformed wire payload: noul answer missing numeric \"noul\""},
      {R"({"answers":{"q":7}})", one_noul, Error::Kind::Wire,
       "malformed wire payload: noul answer missing numeric \"noul\""},
      {R"({"answers":{"q":{"noul":1e400}}})", one_noul, Error::Kind::Wire,
       "malformed wire payload: noul answer missing numeric \"noul\""},
      {R"({"answers":{"q":{"noul":1,"type":"choice"}}})", one_noul, Error::Kind::External,
       "choice answer missing \"choice\""},
      {R"({"answers":{"q":{"type":"Noul","noul":1}}})", one_noul, Error::Kind::Wire,
       "malformed wire payload: unknown answer type \"Noul\""},
      {R"({"answers":{"q":{"choice":3}}})", one_choice, Error::Kind::External,
       "choice answer missing \"choice\""},
      {R"({"answers":{"q":{"choice":"a","probabilities":[1]}}})", one_choice, Error::Kind::External,
       "expected an object of numbers"},
      {R"({"answers":{"q":{"choice":"a","probabilities":{"b":"x","a":"y"}}}})", one_choice,
       Error::Kind::External, "value for \"a\" must be a number"},
      {R"({"answers":{"q":{"score":null}}})", one_score, Error::Kind::External,
       "score answer missing \"score\""},
      {R"({"answers":{"q":{"score":1,"probabilities":{"0":null}}}})", one_score, Error::Kind::External,
       "value for \"0\" must be a number"},
      {R"({"answers":{"q":{"score":1,"legend":"x"}}})", one_score, Error::Kind::External,
       "expected an object of string values"},
      {R"({"answers":{"q":{"score":1,"legend":{"1":"b","0":2}}}})", one_score, Error::Kind::External,
       "value for \"0\" must be a string"},
      // Probabilities are read before the legend.
      {R"({"answers":{"q":{"score":1,"legend":5,"probabilities":5}}})", one_score, Error::Kind::External,
       "expected an object of numbers"},
      // Questions are read in list order: the first failing one is reported.
      {R"({"answers":{"a":{}}})",
       {question("b", "noul"), question("a", "noul")},
       Error::Kind::MissingAnswer,
       "answer missing for question \"b\""},
  };
  for (const Case& c : cases) {
    auto got = read_answers(json_of(c.body), c.questions);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind(), c.kind) << c.body;
    EXPECT_EQ(got.error().display(), c.display) << c.body;
  }
}

TEST(ReadAnswers, ReadsEveryVariantWithDefaults) {
  // Here big exceeds float range; c has no confidence or probabilities; s is typed score although
  // its question is noul; switched is typed noul although its question is choice; and extra has no
  // question, so its bad value is never read.
  const json::Value body = json_of(R"({"answers":{
      "n":{"noul":1},
      "big":{"noul":1e39},
      "c":{"choice":"maybe","legend":{"x":"y"}},
      "s":{"type":"score","score":0.1,"confidence":-2,"probabilities":{"0":0.3,"9":2},"legend":{"0":"low"}},
      "switched":{"type":"noul","noul":0.5},
      "extra":{"noul":"ignored"}}})");
  auto got = read_answers(body, {question("n", "noul"), question("big", "noul"), question("c", "choice"),
                                 question("s", "noul"), question("switched", "choice")});
  ASSERT_TRUE(got) << got.error().display();
  // The count is five, not six, because an answer with no matching question is dropped.
  EXPECT_EQ(got->size(), 5u);
  EXPECT_EQ(std::get<Answer::Noul>(got->at("n").value).noul, 1.0f);
  const float big = std::get<Answer::Noul>(got->at("big").value).noul;
  // 1e39 fits a double but overflows a float, so it is read as infinity and not rejected like
  // 1e400.
  EXPECT_TRUE(std::isinf(big));
  EXPECT_EQ(std::get<Answer::Noul>(got->at("switched").value).noul, 0.5f);

  const auto& c = std::get<Answer::Choice>(got->at("c").value);
  EXPECT_EQ(c.choice, "maybe");
  // A missing confidence reads as 0 and missing probabilities as an empty map; a legend on a
  // choice answer is accepted.
  EXPECT_EQ(c.confidence, 0.0f);
  EXPECT_TRUE(c.probabilities.empty());

  const auto& s = std::get<Answer::Score>(got->at("s").value);
  EXPECT_EQ(s.score, 0.1f);
  // Confidence is stored as given, with no clamping to [0, 1].
  EXPECT_EQ(s.confidence, -2.0f);
  EXPECT_EQ(s.probabilities, (ProbabilityMap{{"0", 0.3f}, {"9", 2.0f}}));
  EXPECT_EQ(s.legend, (LegendMap{{"0", "low"}}));

  // An infinite 32-bit reading goes out as null.
  Decision d;
  d.answers = std::move(*got);
  EXPECT_TRUE(decision_to_wire_json(std::move(d)).find("answers")->find("big")->find("noul")->is_null());
}

TEST(ReadAnswers, NoQuestions) {
  auto got = read_answers(json_of(R"({"answers":{"x":{}}})"), {});
  // With no questions the entries of "answers" are never inspected, but the object itself must
  // still be present.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(read_answers(json_of("{}"), {}).error().kind(), Error::Kind::MissingAnswers);
}

TEST(ReadNumberMap, Cases) {
  EXPECT_EQ(read_number_map(json_of("null")).error(), "expected an object of numbers");
  EXPECT_EQ(read_number_map(json_of(R"({"b":"1","a":true})")).error(), "value for \"a\" must be a number");
  EXPECT_EQ(read_number_map(json_of(R"({"a":1,"b":1e400})")).error(), "value for \"b\" must be a number");
  // Both exponent spellings parse, and 1e39 becomes float infinity.
  auto got = read_number_map(json_of(R"({"a":0.1,"b":-1E2,"c":1e39})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("a"), 0.1f);
  EXPECT_EQ(got->at("b"), -100.0f);
  EXPECT_EQ(got->at("c"), std::numeric_limits<float>::infinity());
}

TEST(ReadUsage, Cases) {
  struct Case {
    const char* body;
    std::optional<Usage> want;
  };
  // No usage is returned only when "usage" is missing, null or not an object, or when the body is
  // not an object. Inside the object each field falls back to 0 on its own: a token count must be
  // a non-negative whole number without a fraction or exponent that fits in 64 bits, so 12.0, 1e3,
  // -1 and one past the largest uint64 all read as 0, and a non-numeric cost reads as 0.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"usage":null})", std::nullopt},
      {R"({"usage":[1]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"usage":{}})", Usage{0, 0, 0.0}},
      {R"({"usage":{"input_tokens":12.0,"output_tokens":3}})", Usage{0, 3, 0.0}},
      {R"({"usage":{"input_tokens":1e3,"output_tokens":-1,"cost":"1"}})", Usage{0, 0, 0.0}},
      {R"({"usage":{"input_tokens":18446744073709551615,"output_tokens":18446744073709551616,"cost":0.25}})",
       Usage{18446744073709551615ull, 0, 0.25}},
  };
  for (const Case& c : cases) {
    auto got = read_usage(json_of(c.body));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->input_tokens, c.want->input_tokens) << c.body;
    EXPECT_EQ(got->output_tokens, c.want->output_tokens) << c.body;
    EXPECT_EQ(got->cost, c.want->cost) << c.body;
  }
}

}  // namespace
}  // namespace hemlat
