#include "models/pell/decide.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "core/criteria.h"
#include "core/lowercase.h"
#include "core/probability.h"
#include "core/prompt_source.h"
#include "core/utf8.h"

namespace hemlat::pell {
namespace {

constexpr std::string_view kQuestionFormWords[] = {"is ", "are ", "does ", "do ", "can ", "could ", "should "};

std::string trimmed(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

Error question_error(const Question& q, std::string_view message) {
  return Error::wire("question " + q.name + ": " + std::string(message));
}

Error model_error(ChainError e) { return Error::external(std::move(e)); }

// The probabilities of a choice or score question must be ordered values to pick a winner and
// compute a confidence; a model that yields NaN fails the question instead of answering wrongly.
std::optional<Error> check_finite(const Question& q, const std::vector<float>& probabilities) {
  for (float p : probabilities)
    if (std::isnan(p))
      return Error::external("question " + q.name + ": the model gave probabilities that are not numbers");
  return std::nullopt;
}

float clamp01(float v) { return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f); }

// The gap between the two largest values (the only value when there is one), rounded to three
// decimals and clamped to [0, 1].
float margin_confidence(std::vector<float> values) {
  std::sort(values.begin(), values.end(), std::greater<float>());
  const float c = values.size() >= 2 ? values[0] - values[1] : values[0];
  return clamp01(round_to_decimals(c, 3));
}

// The state as the first text of every pair: encoded the first time a question runs the model and
// shared by the rest of the request. Only what the 512-token window can keep of it is read and
// encoded (the tokenizer stops once those tokens are certain), so a state far larger than the
// window costs no more than the window.
class EncodedState {
 public:
  EncodedState(const PellModel& model, const json::Value& state)
      : model_(model), text_(PromptTextSource::for_state(state)) {}
  // The encoding borrows text_: the pair stays where it was made.
  EncodedState(const EncodedState&) = delete;
  EncodedState& operator=(const EncodedState&) = delete;

  // The encoding, or "encode: {}" with the tokenizer's message.
  Chained<const tok::FirstText*> get() {
    if (!encoded_) {
      auto first = model_.tokenizer.encode_first(text_);
      if (!first) return std::unexpected(ChainError("encode: " + first.error().joined()));
      encoded_ = std::move(*first);
    }
    return &*encoded_;
  }

 private:
  const PellModel& model_;
  // The encoding may read on in its text (a candidate longer than the window's half can make
  // the pair keep one more token of the state), so the text lives as long as the encoding.
  PromptTextSource text_;
  std::optional<tok::FirstText> encoded_;
};

bool reads_as_question(std::string_view s) {
  if (s.ends_with('?')) return true;
  const std::string lower = to_lower_unicode(s);
  for (std::string_view w : kQuestionFormWords)
    if (lower.starts_with(w)) return true;
  return false;
}

Result<Answer> decide_noul(const PellModel& m, EncodedState& state, const Question& q, float t) {
  auto texts = noul_criteria_texts(q.criteria);
  if (!texts) return std::unexpected(question_error(q, texts.error()));
  auto find = [&](const char* outcome) -> const std::string* {
    auto it = texts->find(outcome);
    return it == texts->end() ? nullptr : &it->second;
  };
  const std::string* when_true = find("true");
  const std::string* when_false = find("false");
  if (when_true && when_false) {
    auto first = state.get();
    if (!first) return std::unexpected(model_error(std::move(first.error())));
    auto p = pell_score_first(m, **first, {trimmed(q.instructions + " " + *when_true), trimmed(q.instructions + " " + *when_false)}, t);
    if (!p) return std::unexpected(model_error(std::move(p.error())));
    return Answer{Answer::Noul{*p}};
  }
  const std::string s = trimmed(q.instructions);
  if (reads_as_question(s)) {
    std::string_view stem = s;
    while (stem.ends_with('?')) stem.remove_suffix(1);
    const std::string base(stem);
    auto first = state.get();
    if (!first) return std::unexpected(model_error(std::move(first.error())));
    auto p = pell_score_first(m, **first, {base + "? Yes.", base + "? No."}, t);
    if (!p) return std::unexpected(model_error(std::move(p.error())));
    return Answer{Answer::Noul{*p}};
  }
  std::string candidate = when_true ? trimmed(s + " " + *when_true) : when_false ? trimmed(s + " " + *when_false) : s;
  auto first = state.get();
  if (!first) return std::unexpected(model_error(std::move(first.error())));
  const std::string_view second[] = {candidate};
  auto batch = pell_encode_batch(m, **first, second);
  if (!batch) return std::unexpected(model_error(std::move(batch.error())));
  auto logits = pell_run(m, std::move(*batch));
  if (!logits) return std::unexpected(model_error(std::move(logits.error())));
  const float l0 = logits->at(0, m.entailment_column);
  const float l2 = logits->at(0, m.contradiction_column);
  const float floor_t = t > 0.0001f ? t : 0.0001f;  // NaN counts as the floor
  float p = 1.0f / (1.0f + std::exp(-(l0 - l2) / floor_t));
  if (when_false && !when_true) p = 1.0f - p;
  return Answer{Answer::Noul{clamp01(round_to_decimals(p, 4))}};
}

Result<Answer> decide_choice(const PellModel& m, EncodedState& state, const Question& q, float t) {
  if (!q.criteria) return std::unexpected(question_error(q, "choice needs criteria"));
  if (auto bad = check_choice_criteria(*q.criteria); !bad) return std::unexpected(question_error(q, bad.error()));
  // Options with their optional descriptions: objects in key order, lists in first-seen order
  // with repeated names counted once.
  std::vector<std::pair<std::string, const std::string*>> options;
  if (const auto* obj = q.criteria->if_object()) {
    for (const auto& [name, value] : *obj) options.emplace_back(name, value.if_string());
  } else {
    std::map<std::string_view, bool> seen;
    for (const auto& item : q.criteria->as_array())
      if (seen.emplace(item.as_string(), true).second) options.emplace_back(item.as_string(), nullptr);
  }
  if (options.empty()) return Answer{Answer::Choice{}};
  std::vector<std::string> candidates;
  candidates.reserve(options.size());
  for (const auto& [name, description] : options) candidates.push_back(q.instructions + " " + (description ? *description : name));
  auto first = state.get();
  if (!first) return std::unexpected(model_error(std::move(first.error())));
  auto probs = pell_score_batch(m, **first, std::move(candidates), t);
  if (!probs) return std::unexpected(model_error(std::move(probs.error())));
  if (auto bad = check_finite(q, *probs)) return std::unexpected(std::move(*bad));
  Answer::Choice answer;
  std::size_t best = 0;
  for (std::size_t i = 1; i < probs->size(); ++i)
    if ((*probs)[i] >= (*probs)[best]) best = i;  // ties go to the later option
  std::vector<float> rounded;
  rounded.reserve(probs->size());
  for (std::size_t i = 0; i < options.size(); ++i) {
    const float r = round_to_decimals((*probs)[i], 4);
    rounded.push_back(r);
    answer.probabilities[options[i].first] = r;
  }
  answer.choice = options[best].first;
  answer.confidence = margin_confidence(std::move(rounded));
  return Answer{std::move(answer)};
}

// The text of one score level: a trimmed string, or a described level's "what" with its examples.
std::string level_text(const json::Value& item) {
  if (const auto* s = item.if_string()) return trimmed(*s);
  const json::Value* what = item.find("what");
  std::string text = what && what->is_string() ? what->as_string() : std::string();
  std::vector<const std::string*> examples;
  if (const json::Value* ex = item.find("examples"); ex && ex->is_array())
    for (const auto& e : ex->as_array())
      if (const auto* s = e.if_string()) examples.push_back(s);
  if (!examples.empty()) {
    text += " Examples: ";
    for (std::size_t i = 0; i < examples.size(); ++i) {
      if (i > 0) text += ", ";
      text += *examples[i];
    }
  }
  return trimmed(text);
}

Result<Answer> decide_score(const PellModel& m, EncodedState& state, const Question& q, float t) {
  if (!q.criteria) return std::unexpected(question_error(q, "score needs criteria"));
  if (!q.criteria->is_array()) return std::unexpected(question_error(q, "score \"criteria\" must be an array"));
  if (auto bad = check_score_criteria(q.criteria->as_array()); !bad) return std::unexpected(question_error(q, bad.error()));
  const json::Array& items = q.criteria->as_array();
  if (items.empty()) return Answer{Answer::Score{}};
  const std::string s = trimmed(q.instructions);
  const bool how = to_lower_unicode(s).starts_with("how ");
  Answer::Score answer;
  std::vector<std::string> candidates;
  candidates.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    std::string text = level_text(items[k]);
    candidates.push_back(how ? "The condition is " + text : s.empty() ? text : s + " " + text);
    answer.legend[std::to_string(k)] = std::move(text);
  }
  auto first = state.get();
  if (!first) return std::unexpected(model_error(std::move(first.error())));
  auto probs = pell_score_batch(m, **first, std::move(candidates), t);
  if (!probs) return std::unexpected(model_error(std::move(probs.error())));
  if (auto bad = check_finite(q, *probs)) return std::unexpected(std::move(*bad));
  float score = 0.0f;
  for (std::size_t k = 0; k < probs->size(); ++k) {
    answer.probabilities[std::to_string(k)] = round_to_decimals((*probs)[k], 4);
    score += static_cast<float>(k) * (*probs)[k];
  }
  answer.score = round_to_decimals(score, 2);
  answer.confidence = margin_confidence(*probs);
  return Answer{std::move(answer)};
}

}  // namespace

Result<AnswerMap> pell_decide(const PellModel& model, const json::Value& state, const std::vector<Question>& questions,
                              std::optional<float> temperature) {
  EncodedState state_text(model, state);
  AnswerMap answers;
  for (const Question& q : questions) {
    const float t = q.temperature ? *q.temperature : temperature ? *temperature : model.temperature;
    Result<Answer> answer = std::unexpected(Error::missing_answers());
    if (q.kind == question_kind::kNoul) {
      answer = decide_noul(model, state_text, q, t);
    } else if (q.kind == question_kind::kChoice) {
      answer = decide_choice(model, state_text, q, t);
    } else if (q.kind == question_kind::kScore) {
      answer = decide_score(model, state_text, q, t);
    } else {
      return std::unexpected(Error::wire("question " + q.name + ": unknown kind " + q.kind));
    }
    if (!answer) return std::unexpected(std::move(answer.error()));
    answers.insert_or_assign(q.name, std::move(*answer));
  }
  return answers;
}

}  // namespace hemlat::pell
