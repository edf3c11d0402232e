#include "core/wire.h"

#include <utility>

#include "core/narrow.h"

namespace hemlat {
namespace {

using json::Object;
using json::Value;

// Gathers the lambdas' call operators into one visitor for std::visit, with one overload per
// Answer alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Value probabilities_to_json(ProbabilityMap&& probabilities) {
  Object out;
  for (auto& [key, p] : probabilities) out.emplace(key, Value::from_f32(p));
  return Value(std::move(out));
}

Value legend_to_json(LegendMap&& legend) {
  Object out;
  for (auto& [key, text] : legend) out.emplace(key, Value(std::move(text)));
  return Value(std::move(out));
}

// The answer is taken by rvalue so its strings and maps are moved into the JSON rather than
// copied; only the fields of the held alternative are written, plus a "type" naming it.
Value answer_to_json(Answer&& answer) {
  Object out;
  std::visit(Overloaded{
                 [&](Answer::Noul& a) {
                   out.emplace("noul", Value::from_f32(a.noul));
                   out.emplace("type", Value("noul"));
                 },
                 [&](Answer::Choice& a) {
                   out.emplace("choice", Value(std::move(a.choice)));
                   out.emplace("confidence", Value::from_f32(a.confidence));
                   out.emplace("probabilities", probabilities_to_json(std::move(a.probabilities)));
                   out.emplace("type", Value("choice"));
                 },
                 [&](Answer::Score& a) {
                   out.emplace("confidence", Value::from_f32(a.confidence));
                   out.emplace("legend", legend_to_json(std::move(a.legend)));
                   out.emplace("probabilities", probabilities_to_json(std::move(a.probabilities)));
                   out.emplace("score", Value::from_f32(a.score));
                   out.emplace("type", Value("score"));
                 },
             },
             answer.value);
  return Value(std::move(out));
}

// A finite reply number rounded to 32 bits (a value beyond the 32-bit range becomes infinite).
std::optional<float> number_f32(const Value* v) {
  if (v == nullptr) return std::nullopt;
  // When as_f64 yields nothing, the member counts as missing or non-numeric.
  std::optional<double> d = v->as_f64();
  if (!d) return std::nullopt;
  return narrow_to_float(*d);
}

// The probabilities of a choice or score entry: empty without the member, else an object of
// numbers.
Result<ProbabilityMap> entry_probabilities(const Value& entry) {
  // A member that is present but not an object of numbers fails, with read_number_map's message
  // wrapped as an external error.
  const Value* member = entry.find("probabilities");
  if (member == nullptr) return ProbabilityMap{};
  auto read = read_number_map(*member);
  if (!read) return std::unexpected(Error::external(std::move(read.error())));
  return std::move(*read);
}

Result<LegendMap> entry_legend(const Value& entry) {
  const Value* member = entry.find("legend");
  if (member == nullptr) return LegendMap{};
  const Object* members = member->if_object();
  // Every legend value must be a string; the first other value fails with an error naming its key.
  if (members == nullptr) return std::unexpected(Error::external("expected an object of string values"));
  LegendMap legend;
  for (const auto& [key, value] : *members) {
    const std::string* text = value.if_string();
    if (text == nullptr)
      return std::unexpected(Error::external("value for \"" + key + "\" must be a string"));
    legend.emplace(key, *text);
  }
  return legend;
}

Result<Answer> read_answer(const Value& entry, const Question& question) {
  const Value* type_member = entry.find("type");
  // A "type" member that is not a string is ignored, and the question's kind decides.
  const std::string& type =
      type_member != nullptr && type_member->is_string() ? type_member->as_string() : question.kind;

  if (type == question_kind::kNoul) {
    std::optional<float> noul = number_f32(entry.find("noul"));
    // A missing noul number is a wire error, while the missing choice or score fields below are
    // external errors.
    if (!noul) return std::unexpected(Error::wire("noul answer missing numeric \"noul\""));
    return Answer{Answer::Noul{*noul}};
  }
  if (type == question_kind::kChoice) {
    const Value* choice = entry.find("choice");
    if (choice == nullptr || !choice->is_string())
      return std::unexpected(Error::external("choice answer missing \"choice\""));
    // Confidence is optional and defaults to 0.
    float confidence = number_f32(entry.find("confidence")).value_or(0.0f);
    auto probabilities = entry_probabilities(entry);
    if (!probabilities) return std::unexpected(std::move(probabilities.error()));
    // The choice string is taken as written; nothing here checks it against the question's
    // options.
    return Answer{Answer::Choice{choice->as_string(), confidence, std::move(*probabilities)}};
  }
  if (type == question_kind::kScore) {
    std::optional<float> score = number_f32(entry.find("score"));
    if (!score) return std::unexpected(Error::external("score answer missing \"score\""));
    float confidence = number_f32(entry.find("confidence")).value_or(0.0f);
    auto probabilities = entry_probabilities(entry);
    if (!probabilities) return std::unexpected(std::move(probabilities.error()));
    auto legend = entry_legend(entry);
    if (!legend) return std::unexpected(std::move(legend.error()));
    return Answer{Answer::Score{*score, confidence, std::move(*probabilities), std::move(*legend)}};
  }
  return std::unexpected(Error::wire("unknown answer type \"" + type + "\""));
}

}  // namespace

json::Value decision_to_wire_json(Decision decision) {
  Object answers;
  // Decision is taken by value so that each answer and string can be moved out of it.
  for (auto& [name, answer] : decision.answers) answers.emplace(name, answer_to_json(std::move(answer)));

  Object out;
  out.emplace("answers", Value(std::move(answers)));
  out.emplace("backend", Value(std::move(decision.backend)));
  out.emplace("model", Value(std::move(decision.model)));
  // The usage object appears only when the decision carries usage.
  if (decision.usage) {
    Object usage;
    usage.emplace("cost", Value::from_f64(decision.usage->cost));
    usage.emplace("input_tokens", Value::from_u64(decision.usage->input_tokens));
    usage.emplace("output_tokens", Value::from_u64(decision.usage->output_tokens));
    out.emplace("usage", Value(std::move(usage)));
  }
  return Value(std::move(out));
}

json::Value questions_to_wire_json(const std::vector<Question>& questions) {
  Object out;
  for (const Question& q : questions) {
    Object entry;
    // criteria is written only when the question has one; instructions and type are always
    // written.
    if (q.criteria) entry.emplace("criteria", *q.criteria);
    entry.emplace("instructions", Value(q.instructions));
    entry.emplace("type", Value(q.kind));
    // insert_or_assign lets a later question with the same name replace the earlier entry.
    out.insert_or_assign(q.name, Value(std::move(entry)));
  }
  return Value(std::move(out));
}

Result<AnswerMap> read_answers(const json::Value& body, const std::vector<Question>& questions) {
  const Value* answers = body.find("answers");
  if (answers == nullptr || !answers->is_object()) return std::unexpected(Error::missing_answers());

  AnswerMap result;
  result.reserve(questions.size());
  // Only entries named by a question are read, and extra entries in answers are ignored; the first
  // missing or malformed entry ends the read.
  for (const Question& question : questions) {
    const Value* entry = answers->find(question.name);
    if (entry == nullptr) return std::unexpected(Error::missing_answer(question.name));
    auto answer = read_answer(*entry, question);
    if (!answer) return std::unexpected(std::move(answer.error()));
    result.insert_or_assign(question.name, std::move(*answer));
  }
  return result;
}

std::expected<ProbabilityMap, std::string> read_number_map(const json::Value& value) {
  const Object* members = value.if_object();
  if (members == nullptr) return std::unexpected(std::string("expected an object of numbers"));
  ProbabilityMap out;
  out.reserve(members->size());
  for (const auto& [key, member] : *members) {
    std::optional<float> number = number_f32(&member);
    // The first non-numeric member fails the whole map; for example, {"a": 0.5, "b": "x"} fails
    // with a message naming b.
    if (!number) return std::unexpected("value for \"" + key + "\" must be a number");
    out.emplace(key, *number);
  }
  return out;
}

std::optional<Usage> read_usage(const json::Value& body) {
  const Value* usage = body.find("usage");
  // A missing or non-object usage gives no usage at all; inside it, a field that is present but
  // unreadable becomes 0.
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  Usage out;
  if (const Value* v = usage->find("input_tokens")) out.input_tokens = v->as_u64().value_or(0);
  if (const Value* v = usage->find("output_tokens")) out.output_tokens = v->as_u64().value_or(0);
  if (const Value* v = usage->find("cost")) out.cost = v->as_f64().value_or(0.0);
  return out;
}

}  // namespace hemlat
