#include "models/dorra/decide.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/criteria.h"
#include "core/probability.h"
#include "core/prompt_source.h"
#include "core/prompt_text.h"
#include "core/utf8.h"
#include "onnx/run_budget.h"

namespace hemlat::dorra {
namespace {

constexpr int kDecimals = 4;
constexpr std::size_t kRowOptions = 2;  // the graph scores exactly two options per row

// How one question's rows are made, and what its answer needs from their scores.
//
// A pairwise question (a choice of three or more options) has a row for every pair (k, l),
// k < l, in order: n(n-1)/2 rows, each carrying the state. It keeps only the tokens its rows are
// assembled from and assembles them when they are run, a chunk at a time; each row's two
// probabilities are added to its options' shares as soon as its chunk is scored, so neither the
// rows nor their scores are ever held whole. Any other question has one row, assembled when
// planned so that its markers can be checked, and keeps that row's two scores.
struct DorraPlan {
  std::string_view kind;  // as asked
  std::size_t option_count = 0;
  float temperature = 1.0f;
  bool pairwise = false;
  std::vector<std::int64_t> header;                // pairwise only
  std::vector<std::vector<std::int64_t>> options;  // pairwise only, one per option
  std::vector<float> shares;                       // pairwise only, one per option, summed in pair order
  DorraInput row;                                  // single row only; moved out when run
  std::array<float, kRowOptions> scores{};         // single row only

  std::size_t row_count() const { return pairwise ? option_count * (option_count - 1) / 2 : 1; }
};

// Where a row's scores go: its question's plan and, for a pairwise row, its pair of options.
struct RowTarget {
  DorraPlan* plan;
  std::size_t first, second;
};

float rounded(float x) { return round_to_decimals(x, kDecimals); }

// The noul outcomes as two options: "A" holds the statement true, "B" false.
Result<std::vector<std::string>> noul_options(const Question& q) {
  auto texts = noul_criteria_texts(q.criteria);
  if (!texts) return std::unexpected(Error::external(std::move(texts.error())));
  const std::string_view trimmed = trim_unicode_whitespace(q.instructions);
  std::string yes, no;
  if (trimmed.empty()) {
    yes = "yes, the statement holds";
    no = "no, the statement does not hold";
  } else {
    yes = "yes \u2014 " + std::string(trimmed);
    no = "no \u2014 " + std::string(trimmed);
  }
  auto described = [&](const char* outcome, std::string& fallback) -> const std::string& {
    auto it = texts->find(outcome);
    return it == texts->end() ? fallback : it->second;
  };
  return std::vector<std::string>{"A: " + described("true", yes), "B: " + described("false", no)};
}

Result<std::vector<std::string>> choice_options(const Question& q) {
  const json::Object* members = q.criteria ? q.criteria->if_object() : nullptr;
  if (members == nullptr)
    return std::unexpected(Error::external("dorra question needs choice criteria (an object)"));
  if (members->empty()) return std::unexpected(Error::external("dorra choice needs at least one option"));
  std::vector<std::string> options;
  options.reserve(members->size());
  for (const auto& [name, description] : *members) {
    const std::string* text = description.if_string();
    if (description.is_null() || (text != nullptr && text->empty()))
      options.push_back(name);
    else
      options.push_back(name + ": " + (text != nullptr ? *text : write_value_as_prompt_text(description)));
  }
  return options;
}

Result<std::vector<std::string>> score_options(const Question& q) {
  const json::Array* levels = q.criteria ? q.criteria->if_array() : nullptr;
  if (levels == nullptr)
    return std::unexpected(Error::external("dorra question needs score criteria (a list)"));
  if (levels->empty()) return std::unexpected(Error::external("dorra score needs at least one level"));
  std::vector<std::string> options;
  options.reserve(levels->size());
  for (std::size_t m = 0; m < levels->size(); ++m)
    options.push_back("level " + std::to_string(m) + ": " + value_to_prompt_text((*levels)[m]));
  return options;
}

Result<std::vector<std::string>> option_texts(const Question& q) {
  if (q.kind == question_kind::kNoul) return noul_options(q);
  if (q.kind == question_kind::kChoice) return choice_options(q);
  if (q.kind == question_kind::kScore) return score_options(q);
  return std::unexpected(Error::external("dorra question: unknown kind " + q.kind));
}

Result<DorraPlan> plan_question(const DorraModel& model, const Question& q,
                                std::span<const std::int64_t> state, std::optional<float> request_temperature) {
  auto options = option_texts(q);
  if (!options) return std::unexpected(std::move(options.error()));
  // A noul question is asked as a two-option choice.
  const std::string_view kind =
      q.kind == question_kind::kNoul ? std::string_view(question_kind::kChoice) : std::string_view(q.kind);
  DorraPlan plan;
  plan.kind = q.kind;
  plan.temperature = q.temperature ? *q.temperature
                     : request_temperature
                         ? *request_temperature
                         : dorra_temperature_for(kind, model.kind_temperatures, model.temperature_by_options);
  const std::size_t n = options->size();
  // The header and every option are encoded once, whatever the number of rows.
  std::vector<std::int64_t> header = dorra_header_tokens(model, kind, q.instructions);
  std::vector<std::vector<std::int64_t>> tokens;
  tokens.reserve(n);
  for (const std::string& option : *options) tokens.push_back(dorra_option_tokens(model, option));

  if (kind == question_kind::kChoice && n > kRowOptions) {
    plan.pairwise = true;
    plan.option_count = n;
    plan.header = std::move(header);
    plan.options = std::move(tokens);
    plan.shares.assign(n, 0.0f);
    return plan;
  }

  const std::vector<std::span<const std::int64_t>> views(tokens.begin(), tokens.end());
  DorraInput row = dorra_assemble_row(model, header, views, state);
  if (row.marker_positions.size() != kRowOptions)
    return std::unexpected(Error::wire(
        "dorra question \"" + q.name + "\": this ONNX export scores exactly 2 options per question, but a " +
        std::to_string(row.marker_positions.size()) + "-option " + q.kind + " was asked"));
  row.qtype = dorra_qtype(kind);
  plan.option_count = kRowOptions;
  plan.row = std::move(row);
  return plan;
}

// Calls `each` with every row of the plans and where its scores go, in row order (a pairwise
// question's rows in pair order), moving single rows out of their plans; stops at the first
// error `each` returns.
template <typename Each>
Result<void> for_each_row(const DorraModel& model, std::vector<DorraPlan>& plans,
                          std::span<const std::int64_t> state, Each&& each) {
  for (DorraPlan& plan : plans) {
    if (!plan.pairwise) {
      if (auto ok = each(std::move(plan.row), RowTarget{&plan, 0, 1}); !ok) return ok;
      continue;
    }
    for (std::size_t k = 0; k < plan.option_count; ++k)
      for (std::size_t l = k + 1; l < plan.option_count; ++l) {
        const std::span<const std::int64_t> pair[] = {plan.options[k], plan.options[l]};
        DorraInput row = dorra_assemble_row(model, plan.header, pair, state);
        row.qtype = dorra_qtype(question_kind::kChoice);
        if (auto ok = each(std::move(row), RowTarget{&plan, k, l}); !ok) return ok;
      }
  }
  return {};
}

// The two options' probabilities of a row: its scores scaled by the temperature, then a softmax.
std::vector<float> row_probabilities(std::span<const float, kRowOptions> scores, float temperature) {
  const float scaled[] = {scores[0] / temperature, scores[1] / temperature};
  return softmax_with_temperature(scaled, 1.0f);
}

// Takes one row's scores into its question: a pairwise row's probabilities are added to its two
// options' shares (rows arrive in pair order, so every share is summed in the same order
// whatever the chunking), a single row's scores are kept.
void fold_row(const RowTarget& target, std::span<const float, kRowOptions> scores) {
  DorraPlan& plan = *target.plan;
  if (!plan.pairwise) {
    std::copy(scores.begin(), scores.end(), plan.scores.begin());
    return;
  }
  const std::vector<float> p = row_probabilities(scores, plan.temperature);
  plan.shares[target.first] += p[0];
  plan.shares[target.second] += p[1];
}

// One run whose output holds the two score columns of every row.
Chained<Logits> run_scores(const DorraModel& model, std::span<const DorraInput> rows) {
  auto scores = dorra_run(model, rows);
  if (!scores) return scores;
  if (scores->rows < rows.size() || scores->columns < kRowOptions)
    return std::unexpected(ChainError("dorra logits have shape " + std::to_string(scores->rows) + " x " +
                                      std::to_string(scores->columns) + "; expected " +
                                      std::to_string(rows.size()) + " rows of at least 2 columns"));
  return scores;
}

// The scores of `rows` into `out`, two per row: one batched run, else each row alone. Only a
// request of several rows falls back to single runs; with one row the run's error is returned.
Result<void> score_chunk(const DorraModel& model, std::span<const DorraInput> rows, bool several_rows,
                         std::span<float> out) {
  auto batch = run_scores(model, rows);
  if (batch) {
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < kRowOptions; ++c) out[r * kRowOptions + c] = batch->at(r, c);
    return {};
  }
  if (!several_rows) return std::unexpected(Error::external(std::move(batch.error())));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto alone = run_scores(model, rows.subspan(r, 1));
    if (!alone)
      return std::unexpected(Error::external("dorra per-question run failed: " + alone.error().message()));
    for (std::size_t c = 0; c < kRowOptions; ++c) out[r * kRowOptions + c] = alone->at(0, c);
  }
  return {};
}

// Scores every row of the plans and folds the scores into them. The rows run in order, in
// consecutive chunks of at most `token_budget` tokens (rows x the chunk's longest row), and each
// chunk is folded as soon as it is scored, so only one chunk's rows and scores are ever held; a
// request within the budget is one run.
Result<void> score_rows(const DorraModel& model, std::vector<DorraPlan>& plans, std::span<const std::int64_t> state,
                        bool several_rows, std::size_t token_budget) {
  std::vector<DorraInput> chunk;
  std::vector<RowTarget> targets;
  std::vector<float> scores;
  RunBudget budget(token_budget);
  auto run_chunk = [&]() -> Result<void> {
    scores.resize(chunk.size() * kRowOptions);
    if (auto ok = score_chunk(model, chunk, several_rows, scores); !ok) return ok;
    for (std::size_t r = 0; r < chunk.size(); ++r)
      fold_row(targets[r], std::span(scores).subspan(r * kRowOptions).first<kRowOptions>());
    chunk.clear();
    targets.clear();
    budget.next_chunk();
    return {};
  };
  auto ok = for_each_row(model, plans, state, [&](DorraInput row, RowTarget target) -> Result<void> {
    if (!budget.fits(row.ids.size()))
      if (auto ran = run_chunk(); !ran) return ran;
    budget.add(row.ids.size());
    chunk.push_back(std::move(row));
    targets.push_back(target);
    return {};
  });
  if (!ok) return ok;
  return run_chunk();
}

// The answer of a question whose rows have all been folded into its plan; a pairwise plan's
// shares become the options' probabilities in place.
Answer answer_question(const Question& q, DorraPlan& plan) {
  if (plan.pairwise) {
    const auto count = static_cast<float>(std::max<std::size_t>(plan.row_count(), 1));
    for (float& share : plan.shares) share /= count;
    return Answer{dorra_choice_answer(criteria_keys(q.criteria), plan.shares, plan.option_count)};
  }
  const std::vector<float> p = row_probabilities(plan.scores, plan.temperature);
  if (plan.kind == question_kind::kChoice)
    return Answer{dorra_choice_answer(criteria_keys(q.criteria), p, plan.option_count)};
  if (plan.kind == question_kind::kScore) {
    const json::Array& levels = q.criteria->as_array();
    Answer::Score answer;
    float score = 0.0f;
    for (std::size_t m = 0; m < p.size(); ++m) {
      score += static_cast<float>(m) * p[m];
      const std::string key = std::to_string(m);
      answer.probabilities.emplace(key, rounded(p[m]));
      answer.legend.emplace(key, value_to_prompt_text(levels[m]));
    }
    answer.score = rounded(score);
    answer.confidence = rounded(entropy_confidence(p, plan.option_count));
    return Answer{std::move(answer)};
  }
  return Answer{Answer::Noul{rounded(p[0])}};
}

}  // namespace

Answer::Choice dorra_choice_answer(std::span<const std::string> names, std::span<const float> probabilities,
                                   std::size_t option_count) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < probabilities.size(); ++i)
    if (probabilities[i] > probabilities[best]) best = i;  // NaN never compares greater
  Answer::Choice answer;
  const std::size_t paired = std::min(names.size(), probabilities.size());
  for (std::size_t i = 0; i < paired; ++i)
    answer.probabilities.insert_or_assign(names[i], rounded(probabilities[i]));
  if (best < names.size()) answer.choice = names[best];
  answer.confidence = rounded(entropy_confidence(probabilities, option_count));
  return answer;
}

Result<AnswerMap> dorra_decide_within(const DorraModel& model, const json::Value& state,
                                      const std::vector<Question>& questions, std::optional<float> temperature,
                                      std::size_t token_budget) {
  // Every row carries the same state; it is encoded once.
  PromptTextSource state_text = PromptTextSource::for_value(state);
  const std::vector<std::int64_t> state_tokens = dorra_state_tokens(model, state_text);
  std::size_t row_count = 0;
  std::vector<DorraPlan> plans;
  plans.reserve(questions.size());
  for (const Question& q : questions) {
    auto plan = plan_question(model, q, state_tokens, temperature);
    if (!plan) return std::unexpected(std::move(plan.error()));
    row_count += plan->row_count();
    plans.push_back(std::move(*plan));
  }
  AnswerMap answers;
  // Without rows there is nothing to run; an empty batch is not something every graph accepts.
  if (row_count == 0) return answers;
  if (auto scored = score_rows(model, plans, state_tokens, row_count > 1, token_budget); !scored)
    return std::unexpected(std::move(scored.error()));
  for (std::size_t i = 0; i < questions.size(); ++i)
    answers.insert_or_assign(questions[i].name, answer_question(questions[i], plans[i]));
  return answers;
}

Result<AnswerMap> dorra_decide(const DorraModel& model, const json::Value& state,
                               const std::vector<Question>& questions, std::optional<float> temperature) {
  return dorra_decide_within(model, state, questions, temperature, kRunTokenBudget);
}

}  // namespace hemlat::dorra
