// The pell model and its decisions on a tiny generated graph whose logits are a known function
// of the token ids: every expectation below is recomputed from the tokenizer's own encoding, so
// the tests prove which texts reached the model, in which order and padded how.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/probability.h"
#include "core/prompt_text.h"
#include "hub/cache.h"
#include "hub/hub_settings.h"
#include "json/parse.h"
#include "models/pell/decide.h"
#include "models/pell/model.h"
#include "onnx/run_log.h"
#include "support/run_sizes.h"
#include "support/temp_dir.h"

namespace hemlat::pell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads the whole file as raw bytes; binary mode keeps line endings unchanged. A file that cannot
// be opened gives an empty string, which then fails later as bad content rather than here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The graph comes from the test data directory and the tokenizer from the source tree; both are
// copied into the fake cache by SetUp before any load.
const fs::path kGraph = fs::path(HEMLAT_TEST_DATA_DIR) / "models" / "pell.onnx";
const fs::path kTokenizer = fs::path(HEMLAT_SOURCE_DIR) / "tests/fixtures/tokenizer/modernbert_bpe.json";

// The generated graph: logits[b, j] = sum over l of mask[b, l] * E[ids[b, l] mod 64, j].
float table(std::int64_t v, int j) {
  // Maps any id, negative included, into 0..63 the way the graph's index does: for v = -1, -1 % 64
  // is -1, plus 64 is 63, and % 64 keeps 63.
  const std::int64_t m = ((v % 64) + 64) % 64;
  // Every entry is a whole number from -5 to 5 divided by 4, so -1.25 to 1.25 in steps of 0.25.
  // For example m = 10, j = 1 gives (30 + 3) % 11 = 0, minus 5, so -1.25. Sums of up to 512 such
  // quarters stay exactly representable in float, so the test's sums equal the graph's whatever
  // order either adds them in.
  return static_cast<float>((m * (j + 2) + 3 * j) % 11 - 5) / 4.0f;
}

// A cache with the pell repository laid out as the hub's tools lay it out; the hub address
// points at a closed local port, so a file missing from the cache fails fast.
class PellTest : public ::testing::Test {
 protected:
  // Points the hub cache at the fixture's temporary directory and the hub address at a closed port
  // before anything loads. The graph and tokenizer are then installed so that pell_load finds both
  // in the cache and never downloads.
  void SetUp() override {
    hub::set_cache_dir_override(cache_.path().string());
    hub::set_hub_address("http://127.0.0.1:9");
    install("model.onnx", read_file(kGraph));
    install("tokenizer/tokenizer.json", read_file(kTokenizer));
  }
  // Drops the cache override so that later tests do not keep using this fixture's temporary
  // directory after it is gone.
  void TearDown() override { hub::detail::clear_cache_dir_override_for_tests(); }

  // Writes refs/main naming snapshot c0ffee, then the file under that snapshot. Rewriting the ref
  // on every call is harmless and lets any test install one file without calling SetUp's steps
  // again.
  void install(const std::string& file, const std::string& content) {
    cache_.write("models--Veskora--pell-onnx-fp16/refs/main", "c0ffee");
    cache_.write("models--Veskora--pell-onnx-fp16/snapshots/c0ffee/" + file, content);
  }

  // Fails the test with the full joined error chain when loading fails, so the cause shows in the
  // test output.
  PellModel load() {
    auto m = pell_load();
    EXPECT_TRUE(m) << (m ? "" : m.error().joined());
    return std::move(*m);
  }

  // Column j of the logits for the pair (first, second), from the tokenizer's own encoding.
  static std::vector<float> pair_logits(const PellModel& m, const std::string& first, const std::string& second) {
    // Encodes the pair exactly as the model's batch is expected to, with the same flag, so that
    // the ids and mask summed below are the ones that reach the graph.
    auto e = m.tokenizer.encode_pair(first, second, true);
    // Three columns because the answers read column 0 (the softmax candidates and the sigmoid's
    // positive side) and column 2 (the sigmoid's negative side).
    std::vector<float> out(3, 0.0f);
    for (int j = 0; j < 3; ++j)
      for (std::size_t l = 0; l < e->ids.size() && l < 512; ++l)
        if (e->attention_mask[l]) out[j] += table(e->ids[l], j);
    // The loop adds the table entry of each unmasked id, capped at the first 512 positions; this
    // is the graph's formula applied to one row.
    return out;
  }

  // Takes column 0 of each candidate's logits and applies the temperature softmax across
  // candidates. The result has one probability per candidate, in candidate order.
  static std::vector<float> expected_scores(const PellModel& m, const std::string& state,
                                            const std::vector<std::string>& candidates, float t) {
    std::vector<float> col0;
    for (const auto& c : candidates) col0.push_back(pair_logits(m, state, c)[0]);
    return softmax_with_temperature(col0, t);
  }

  // Owns the temporary cache directory for the lifetime of one test.
  TempDir cache_;
};

TEST_F(PellTest, CalibrationTemperature) {
  // 1.0367 is the built-in temperature the calibration test calls kDefaultTemperature. Every input
  // that is not a JSON number under "temperature", an absent file included, gives it, while -2 is
  // kept as is. 1e39 is beyond float range and becomes +infinity; -1e400 is beyond even double
  // range and becomes -infinity.
  const std::pair<std::optional<std::string>, float> cases[] = {
      {R"({"temperature": 0.8})", 0.8f},  {R"({"temperature": "0.8"})", 1.0367f},
      {R"({"other": 1})", 1.0367f},       {"not json", 1.0367f},
      {std::nullopt, 1.0367f},            {R"({"temperature": -2})", -2.0f},
      // Rounded once, from the text: via a 64-bit float this lands on the midpoint and gives 1.
      {R"({"temperature": 1.00000005960464477539062500000000001})", 1.00000012f},
      {R"({"temperature": 1e39})", std::numeric_limits<float>::infinity()},
      {R"({"temperature": -1e400})", -std::numeric_limits<float>::infinity()},
  };
  for (const auto& [content, want] : cases) {
    // Deletes any earlier case's file first, so that the absent case truly loads without one and
    // no case inherits the previous one.
    fs::remove(cache_.path() / "models--Veskora--pell-onnx-fp16/snapshots/c0ffee/calibration.json");
    if (content) install("calibration.json", *content);
    // Each case loads afresh, because the temperature is read at load time.
    EXPECT_EQ(load().temperature, want) << content.value_or("<absent>");
  }
}

// Breaks one thing at a time and restores it before breaking the next. A missing tokenizer makes
// the loader try the closed port and fail as a download. An unknown tokenizer type fails in the
// tokenizer loader. A good tokenizer with a non-ONNX graph fails when the session is created.
TEST_F(PellTest, LoadFailuresCarryTheirContext) {
  fs::remove(cache_.path() / "models--Veskora--pell-onnx-fp16/snapshots/c0ffee/tokenizer/tokenizer.json");
  auto m = pell_load();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "download tokenizer");

  install("tokenizer/tokenizer.json", R"({"model": {"type": "Nonesuch"}})");
  m = pell_load();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("tokenizer load: ")) << m.error().message();

  // Restores the real tokenizer so that the last failure can only come from the model file.
  install("tokenizer/tokenizer.json", read_file(kTokenizer));
  install("model.onnx", "not a model");
  m = pell_load();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "ort session from model.onnx");
}

// The batch is row-major, rows by columns, so row 1 starts at offset w. It is as wide as the
// longest encoded pair. Shorter rows are padded with pad_id and masked 0 past their own length,
// while the longest row is fully unmasked.
TEST_F(PellTest, EncodeBatchPadsToTheLongestPair) {
  PellModel m = load();
  EXPECT_EQ(m.pad_id, *m.tokenizer.token_to_id("[PAD]"));
  const std::vector<std::string_view> firsts = {"a b", "the longer state text here"};
  const std::vector<std::string_view> seconds = {"c", "and a longer candidate too"};
  auto short_pair = m.tokenizer.encode_pair(firsts[0], seconds[0], true);
  auto long_pair = m.tokenizer.encode_pair(firsts[1], seconds[1], true);
  ASSERT_LT(short_pair->ids.size(), long_pair->ids.size());
  auto batch = pell_encode_batch(m, firsts, seconds);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->rows, 2u);
  EXPECT_EQ(batch->columns, long_pair->ids.size());
  const std::size_t w = batch->columns, n = short_pair->ids.size();
  for (std::size_t l = 0; l < w; ++l) {
    EXPECT_EQ(batch->input_ids[l], l < n ? short_pair->ids[l] : m.pad_id) << l;
    EXPECT_EQ(batch->attention_mask[l], l < n ? 1 : 0) << l;
    EXPECT_EQ(batch->input_ids[w + l], long_pair->ids[l]);
    EXPECT_EQ(batch->attention_mask[w + l], 1);
  }
}

TEST_F(PellTest, PadIdFallsBackWithoutPadToken) {
  std::string def = read_file(kTokenizer);
  // Renames every "[PAD]" to "[QAD]", a string of the same seven characters, so that token_to_id
  // finds no pad token and the loader must fall back.
  for (std::size_t at; (at = def.find("\"[PAD]\"")) != std::string::npos;) def.replace(at, 7, "\"[QAD]\"");
  install("tokenizer/tokenizer.json", def);
  PellModel m = load();
  // 50283 is the fixed fallback the loader is expected to use when the tokenizer has no [PAD].
  EXPECT_EQ(m.pad_id, 50283);
  const std::vector<std::string_view> firsts = {"a", "a much longer first text"}, seconds = {"b", "c"};
  auto batch = pell_encode_batch(m, firsts, seconds);
  ASSERT_TRUE(batch);
  // Row 0 ("a", "b") is the shorter pair, so its last column is padding and must hold the fallback
  // id.
  EXPECT_EQ(batch->input_ids[batch->columns - 1], 50283);
}

// A 700-word state encodes to well over 512 tokens, so the pair must be cut. The cut comes from
// the state, the longer side, while the short candidate stays intact.
TEST_F(PellTest, LongPairsAreCutTo512FromTheLongerText) {
  PellModel m = load();
  std::string state;
  for (int i = 0; i < 700; ++i) state += "word ";
  const std::string candidate = "short candidate";
  const std::string_view first[] = {state}, second[] = {candidate};
  auto batch = pell_encode_batch(m, first, second);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->columns, 512u);
  auto alone = m.tokenizer.encode(candidate, false);
  // The candidate survives whole before the closing [SEP]; the state lost its tail.
  const std::size_t k = alone->ids.size();
  // Position 511 holds the closing [SEP], so the k candidate ids sit at 511 - k through 510; for k
  // = 2 they are at 509 and 510.
  for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(batch->input_ids[511 - k + i], alone->ids[i]);
}

// Exact float equality is sound here: logits are sums of quarters and so exact, and both sides use
// the same softmax. The long candidate checks that truncation is still taken from the state's side
// when the candidate is long too.
TEST_F(PellTest, ScoreBatchMatchesTheGraph) {
  PellModel m = load();
  // A short state, and one cut to the 512-token window with every candidate (the long candidate
  // cuts into the state's share of the window too).
  std::string long_state, long_candidate;
  for (int i = 0; i < 700; ++i) long_state += "word ";
  for (int i = 0; i < 300; ++i) long_candidate += "maybe ";
  const std::vector<std::string> candidates = {"yes it is", "no it is not", "maybe", long_candidate};
  for (const std::string& state : {std::string("the state"), long_state}) {
    auto got = pell_score_batch(m, state, candidates, 0.7f);
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(*got, expected_scores(m, state, candidates, 0.7f)) << state.size();
  }
  // Identical candidates give identical logits, so the softmax gives exactly 0.5 each at any
  // temperature.
  auto same = pell_score_batch(m, "s", {"x", "x"}, 3.0f);
  EXPECT_EQ(*same, (std::vector<float>{0.5f, 0.5f}));
}

// Budget 1 is smaller than any pair, so every pair runs alone; kRunTokenBudget fits all six pairs
// in one run. The RunLog records each session run made while it lives, which lets the test check
// the run sizes and that every pair ran exactly once.
TEST_F(PellTest, ScoreBatchInChunksMatchesOneBatch) {
  // Pairs of 5 to 12 tokens: a budget of 16 or 30 tokens runs them in chunks of one to three,
  // each padded to its own longest pair.
  PellModel m = load();
  const std::vector<std::string> candidates = {"yes", "no it is not the case at all", "maybe so",
                                               "certainly not, and never again", "x", "it is"};
  const std::vector<float> want = expected_scores(m, "the state", candidates, 0.7f);
  for (const std::size_t budget : {std::size_t{1}, std::size_t{16}, std::size_t{30}, kRunTokenBudget}) {
    RunLog log;
    auto got = pell_score_batch(m, "the state", candidates, 0.7f, budget);
    ASSERT_TRUE(got) << budget << ": " << got.error().joined();
    EXPECT_EQ(*got, want) << "within " << budget;
    EXPECT_TRUE(testing::runs_within(log.runs(), budget));
    EXPECT_EQ(testing::rows_run(log.runs()), candidates.size()) << "within " << budget;  // each pair once
    if (budget == 1) {
      EXPECT_EQ(log.runs().size(), candidates.size());
    } else if (budget == kRunTokenBudget) {
      EXPECT_EQ(log.runs().size(), 1u);  // all pairs fit in one run
    }
  }
}

// Builds one Question per key of the JSON object, in the object's iteration order, with
// instructions defaulting to empty and temperature and criteria only when present. The temperature
// is narrowed from double to float.
std::vector<Question> questions_from(const std::string& json_text) {
  auto v = json::parse(json_text);
  std::vector<Question> out;
  for (const auto& [name, q] : v->as_object()) {
    Question question{name, q.find("type")->as_string(), "", std::nullopt, std::nullopt};
    if (const auto* i = q.find("instructions")) question.instructions = i->as_string();
    if (const auto* t = q.find("temperature")) question.temperature = static_cast<float>(*t->as_f64());
    if (const auto* c = q.find("criteria")) question.criteria = *c;
    out.push_back(std::move(question));
  }
  return out;
}

// The cases show how a noul question becomes candidates. Instructions are trimmed and trailing
// "?"s collapse to one. A question gets "Yes."/"No." candidates, while criteria texts are appended
// to the instructions, or stand alone when the instructions are empty. A plain statement, or a
// single criterion, gives one candidate scored by a sigmoid. A lone "false" text is scored and
// then negated.
TEST_F(PellTest, NoulCandidates) {
  PellModel m = load();
  const std::string state = "the customer writes in capitals";
  struct Case {
    std::string question;
    std::vector<std::string> candidates;  // two: first probability; one: sigmoid
    bool negate = false;
  };
  const Case cases[] = {
      {R"({"instructions": "Is the user angry"})", {"Is the user angry? Yes.", "Is the user angry? No."}},
      {R"({"instructions": "  Is the user angry??  "})", {"Is the user angry? Yes.", "Is the user angry? No."}},
      {R"({"instructions": "the user is angry?"})", {"the user is angry? Yes.", "the user is angry? No."}},
      {R"({"instructions": "", "criteria": {"true": "angry", "false": "calm"}})", {"angry", "calm"}},
      {R"({"instructions": "Mood", "criteria": {"true": "angry", "false": "calm"}})", {"Mood angry", "Mood calm"}},
      {R"({"instructions": "Isabel writes"})", {"Isabel writes"}},
      {R"({"instructions": " Mood ", "criteria": {"true": "angry"}})", {"Mood angry"}},
      {R"({"instructions": "Mood", "criteria": {"false": "calm", "true": ""}})", {"Mood calm"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    // Drops the case's closing brace and appends the type: {"instructions": "Mood"} becomes {"q":
    // {"instructions": "Mood", "type": "noul"}}.
    auto qs = questions_from(R"({"q": )" + c.question.substr(0, c.question.size() - 1) + R"(, "type": "noul"}})");
    auto answers = pell_decide(m, json::Value(state), qs, std::nullopt);
    ASSERT_TRUE(answers) << answers.error().display();
    const float got = std::get<Answer::Noul>(answers->at("q").value).noul;
    float want;
    if (c.candidates.size() == 2) {
      // With two candidates the answer is the first candidate's softmax probability, rounded to 4
      // decimals.
      want = round_to_decimals(expected_scores(m, state, c.candidates, m.temperature)[0], 4);
    } else {
      auto l = pair_logits(m, state, c.candidates[0]);
      // With one candidate the answer is the sigmoid of column 0 minus column 2 over the
      // temperature, flipped when only a false text was given, then rounded and clamped to [0, 1].
      float p = 1.0f / (1.0f + std::exp(-(l[0] - l[2]) / m.temperature));
      if (c.negate) p = 1.0f - p;
      want = std::clamp(round_to_decimals(p, 4), 0.0f, 1.0f);
    }
    EXPECT_EQ(got, want);
  }
}

// The question's own temperature beats the request's, and the request's beats the model's
// calibrated value.
TEST_F(PellTest, TemperaturePrecedence) {
  PellModel m = load();
  const std::vector<std::string> cands = {"Is it? Yes.", "Is it? No."};
  auto score_at = [&](const std::string& q, std::optional<float> request_t) {
    auto answers = pell_decide(m, json::Value("s"), questions_from(q), request_t);
    return std::get<Answer::Noul>(answers->at("q").value).noul;
  };
  const std::string own = R"({"q": {"type": "noul", "instructions": "Is it", "temperature": 2.0}})";
  const std::string plain = R"({"q": {"type": "noul", "instructions": "Is it"}})";
  auto want = [&](float t) { return round_to_decimals(expected_scores(m, "s", cands, t)[0], 4); };
  EXPECT_EQ(score_at(own, 0.5f), want(2.0f));
  EXPECT_EQ(score_at(plain, 0.5f), want(0.5f));
  EXPECT_EQ(score_at(plain, std::nullopt), want(m.temperature));
}

// A temperature of zero, below zero or NaN is replaced by 0.0001. The ASSERT_NE keeps the logit
// gap nonzero, and since gaps are multiples of 0.25, the smallest one divided by 0.0001 is 2500.
// The sigmoid therefore saturates to 0 or 1, and any other floor would give a different value.
TEST_F(PellTest, StatementTemperatureIsFlooredAtOneTenThousandth) {
  PellModel m = load();
  const std::string q = R"({"q": {"type": "noul", "instructions": "the user writes"}})";
  const auto l = pair_logits(m, "a calm state", "the user writes");
  ASSERT_NE(l[0], l[2]);
  const float floored = round_to_decimals(1.0f / (1.0f + std::exp(-(l[0] - l[2]) / 0.0001f)), 4);
  for (float t : {0.0f, -3.0f, std::nanf("")}) {
    auto answers = pell_decide(m, json::Value("a calm state"), questions_from(q), t);
    ASSERT_TRUE(answers) << t;
    EXPECT_EQ(std::get<Answer::Noul>(answers->at("q").value).noul, floored) << t;
  }
}

// Empty criteria, whether an object or a list, give an empty choice with zero confidence and no
// probabilities; a single option gets confidence 1. A null description makes the option's key its
// text, so "b" becomes "Pick b". Confidence is the gap between the 4-decimal probabilities,
// rounded to 3 decimals.
TEST_F(PellTest, ChoiceAnswers) {
  PellModel m = load();
  auto answers = pell_decide(m, json::Value("state"), questions_from(R"({
      "empty_obj": {"type": "choice", "criteria": {}},
      "empty_list": {"type": "choice", "criteria": []},
      "one": {"type": "choice", "criteria": ["only"]},
      "tie": {"type": "choice", "instructions": "pick", "criteria": ["same", "same", "x"]},
      "described": {"type": "choice", "instructions": "Pick", "criteria": {"a": "alpha text", "b": null}}})"),
                             std::nullopt);
  ASSERT_TRUE(answers) << answers.error().display();
  for (const char* name : {"empty_obj", "empty_list"}) {
    const auto& c = std::get<Answer::Choice>(answers->at(name).value);
    EXPECT_EQ(c.choice, "");
    EXPECT_EQ(c.confidence, 0.0f);
    EXPECT_TRUE(c.probabilities.empty());
  }
  const auto& one = std::get<Answer::Choice>(answers->at("one").value);
  EXPECT_EQ(one.choice, "only");
  EXPECT_EQ(one.confidence, 1.0f);
  const auto& described = std::get<Answer::Choice>(answers->at("described").value);
  auto want = expected_scores(m, "state", {"Pick alpha text", "Pick b"}, m.temperature);
  EXPECT_EQ(described.probabilities.at("a"), round_to_decimals(want[0], 4));
  EXPECT_EQ(described.probabilities.at("b"), round_to_decimals(want[1], 4));
  // The >= sends a tie to "b", the later option.
  EXPECT_EQ(described.choice, want[1] >= want[0] ? "b" : "a");
  const float r0 = round_to_decimals(want[0], 4), r1 = round_to_decimals(want[1], 4);
  EXPECT_EQ(described.confidence, std::clamp(round_to_decimals(std::fabs(r0 - r1), 3), 0.0f, 1.0f));
}

TEST_F(PellTest, ChoiceTiesGoToTheLaterOption) {
  PellModel m = load();
  // Two options with the same candidate text score the same; the later in key order wins.
  auto answers = pell_decide(m, json::Value("s"),
                             questions_from(R"({"q": {"type": "choice", "criteria": {"a": "same", "b": "same"}}})"),
                             std::nullopt);
  ASSERT_TRUE(answers);
  const auto& c = std::get<Answer::Choice>(answers->at("q").value);
  EXPECT_EQ(c.choice, "b");
  // Equal logits give exactly 0.5 each, so the confidence gap is 0.
  EXPECT_EQ(c.probabilities.at("a"), 0.5f);
  EXPECT_EQ(c.confidence, 0.0f);
}

TEST_F(PellTest, ScoreAnswers) {
  PellModel m = load();
  // Level texts: " low " is trimmed to "low". The object gives "high Examples: x, y", dropping the
  // non-string example 3. A non-string "what" gives an empty level text. The cases show "How
  // angry" rewritten as "The condition is", other instructions trimmed and joined with a space,
  // and empty instructions leaving the level alone.
  const std::string levels = R"([" low ", {"what": "high", "examples": ["x", "y", 3]}, {"what": 5}])";
  struct Case {
    std::string instructions;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"How angry", {"The condition is low", "The condition is high Examples: x, y", "The condition is "}},
      {" Rate ", {"Rate low", "Rate high Examples: x, y", "Rate "}},
      {"", {"low", "high Examples: x, y", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instructions);
    auto answers = pell_decide(
        m, json::Value("s"),
        questions_from(R"({"q": {"type": "score", "instructions": ")" + c.instructions + R"(", "criteria": )" + levels + "}}"),
        std::nullopt);
    ASSERT_TRUE(answers) << answers.error().display();
    const auto& s = std::get<Answer::Score>(answers->at("q").value);
    EXPECT_EQ(s.legend.at("0"), "low");
    EXPECT_EQ(s.legend.at("1"), "high Examples: x, y");
    EXPECT_EQ(s.legend.at("2"), "");
    auto p = expected_scores(m, "s", c.candidates, m.temperature);
    float score = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
      EXPECT_EQ(s.probabilities.at(std::to_string(k)), round_to_decimals(p[k], 4));
      // The score is the expected level index. For p = [0.2, 0.5, 0.3] that is 0.5 + 0.6 = 1.1,
      // and the confidence is the top minus the second, 0.5 - 0.3 = 0.2.
      score += static_cast<float>(k) * p[k];
    }
    EXPECT_EQ(s.score, round_to_decimals(score, 2));
    auto sorted = p;
    std::sort(sorted.rbegin(), sorted.rend());
    EXPECT_EQ(s.confidence, std::clamp(round_to_decimals(sorted[0] - sorted[1], 3), 0.0f, 1.0f));
  }
}

// Every malformed question fails the whole call with a Wire error naming the question. In the last
// case the valid question "a" comes first, and "b" still fails because kind names match
// case-sensitively.
TEST_F(PellTest, Failures) {
  PellModel m = load();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"q": {"type": "choice"}})", "malformed wire payload: question q: choice needs criteria"},
      {R"({"q": {"type": "choice", "criteria": 3}})",
       "malformed wire payload: question q: choice \"criteria\" must be an object or an array"},
      {R"({"q": {"type": "choice", "criteria": {"b": 1, "a": 2}}})",
       "malformed wire payload: question q: choice \"a\" description must be a string or null"},
      {R"({"q": {"type": "choice", "criteria": ["a", 1]}})",
       "malformed wire payload: question q: choice names in list form must be strings"},
      {R"({"q": {"type": "score"}})", "malformed wire payload: question q: score needs criteria"},
      {R"({"q": {"type": "score", "criteria": {}}})",
       "malformed wire payload: question q: score \"criteria\" must be an array"},
      {R"({"q": {"type": "score", "criteria": ["a", null]}})",
       "malformed wire payload: question q: score criteria items must be strings or objects"},
      {R"({"q": {"type": "noul", "criteria": {"yes": 1}}})",
       "malformed wire payload: question q: noul criteria key \"yes\" must be \"true\" or \"false\""},
      {R"({"a": {"type": "noul", "instructions": "Is it"}, "b": {"type": "Choice"}})",
       "malformed wire payload: question b: unknown kind Choice"},
  };
  for (const auto& [q, want] : cases) {
    auto r = pell_decide(m, json::Value("s"), questions_from(q), std::nullopt);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().kind(), Error::Kind::Wire);
    EXPECT_EQ(r.error().display(), want);
  }
}

// Model outputs the answers cannot be built from fail the question as External errors.
TEST_F(PellTest, UnusableLogitsFailTheQuestion) {
  const fs::path models = fs::path(HEMLAT_TEST_DATA_DIR) / "models";
  const std::pair<const char*, const char*> cases[] = {
      {"pell_narrow.onnx", "pell logits have shape 2 x 2; expected 2 rows of at least 3 columns"},
      {"pell_nan.onnx", "question q: the model gave probabilities that are not numbers"},
  };
  for (const auto& [graph, want] : cases) {
    SCOPED_TRACE(graph);
    // Each broken graph replaces model.onnx before loading, so the load succeeds and the failure
    // appears only when the question's logits are used.
    install("model.onnx", read_file(models / graph));
    PellModel m = load();
    auto r = pell_decide(m, json::Value("s"), questions_from(R"({"q": {"type": "choice", "criteria": ["a", "b"]}})"),
                         std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::External);
    EXPECT_EQ(r.error().display(), want);
  }
}

TEST_F(PellTest, ScoreEmptyLevelsRunsNothing) {
  PellModel m = load();
  // With no levels, nothing is scored and every field stays zero or empty, whatever temperature
  // the request gives.
  auto r = pell_decide(m, json::Value("s"), questions_from(R"({"q": {"type": "score", "criteria": []}})"), 0.5f);
  ASSERT_TRUE(r);
  const auto& s = std::get<Answer::Score>(r->at("q").value);
  EXPECT_EQ(s.score, 0.0f);
  EXPECT_EQ(s.confidence, 0.0f);
  EXPECT_TRUE(s.probabilities.empty());
  EXPECT_TRUE(s.legend.empty());
}

}  // namespace
}  // namespace hemlat::pell

namespace hemlat::pell {
namespace {

// A value nested `depth` deep around `inner`: {"a": {"a": ... inner ...}}.
json::Value nested(int depth, json::Value inner) {
  // Each pass wraps the current value under key "a", so depth 2 gives {"a": {"a": inner}}.
  for (int i = 0; i < depth; ++i) {
    json::Object o;
    o.emplace("a", std::move(inner));
    inner = json::Value(std::move(o));
  }
  return inner;
}

json::Value numbers(int n) {
  json::Array a;
  // Numbers are built from their text, with values i * 37 % 1000, which vary in digit count.
  for (int i = 0; i < n; ++i) a.emplace_back(json::Number{std::to_string(i * 37 % 1000)});
  return json::Value(std::move(a));
}

std::string words(int n) {
  std::string s;
  // Every seventh piece carries a double space and non-ASCII text: words(4) is "word 0word 1word 2
  // Café's 3".
  for (int i = 0; i < n; ++i) s.append(i % 7 == 3 ? "  Caf\u00e9's " : "word ").append(std::to_string(i));
  return s;
}

// States far larger than the 512-token window, and some whose text ends near it: every answer is
// the one the whole state text gives, though only what the window keeps of it is encoded.
TEST_F(PellTest, LargeStatesAnswerAsTheirWholeTextWould) {
  PellModel m = load();
  // States of 150, 160 and 170 words place the end of the text near the 512-token window; the
  // others are far larger than it.
  const json::Value states[] = {
      nested(60, numbers(400)),  // indentation runs of up to 120 blanks around the cut
      numbers(5000),
      json::Value(words(3000)),
      json::Value(words(150)),
      json::Value(words(160)),
      json::Value(words(170)),
      nested(3, json::Value(words(2000))),
  };
  const std::vector<std::string> options = {"Pick alpha", "Pick beta gamma"};
  for (const json::Value& state : states) {
    // This is the text the model encodes for the state, so the expectations below are computed
    // from exactly what the tokenizer would see in full.
    const std::string text = *state_to_prompt_text(state);
    SCOPED_TRACE(text.substr(0, 60) + " (" + std::to_string(text.size()) + " bytes)");
    auto answers = pell_decide(m, state, questions_from(R"({
        "c": {"type": "choice", "instructions": "Pick", "criteria": {"a": "alpha", "b": "beta gamma"}},
        "n": {"type": "noul", "instructions": "the user writes"}})"), std::nullopt);
    ASSERT_TRUE(answers) << answers.error().display();
    const auto want = expected_scores(m, text, options, m.temperature);
    const auto& c = std::get<Answer::Choice>(answers->at("c").value);
    EXPECT_EQ(c.probabilities.at("a"), round_to_decimals(want[0], 4));
    EXPECT_EQ(c.probabilities.at("b"), round_to_decimals(want[1], 4));
    const auto l = pair_logits(m, text, "the user writes");
    // The noul answer uses the same sigmoid as the single-candidate noul case, on the whole text's
    // logits.
    const float p = 1.0f / (1.0f + std::exp(-(l[0] - l[2]) / m.temperature));
    EXPECT_EQ(std::get<Answer::Noul>(answers->at("n").value).noul, std::clamp(round_to_decimals(p, 4), 0.0f, 1.0f));
  }
}

}  // namespace
}  // namespace hemlat::pell
