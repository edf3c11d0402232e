// The dorra model and its decisions on tiny generated graphs whose scores are a known function of
// the inputs: each marker column scores the token right after its marker, plus the column index
// times the row's qtype (tools/make_test_models.py). Decisions run on a word-level tokenizer
// written per test whose vocabulary holds exactly the option texts the questions must produce, so
// a text built any other way reads as the unknown token and changes the answer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/criteria.h"
#include "core/probability.h"
#include "core/prompt_source.h"
#include "core/prompt_text.h"
#include "fakes/fake_http_server.h"
#include "hub/cache.h"
#include "hub/hub_settings.h"
#include "json/parse.h"
#include "json/write.h"
#include "models/dorra/decide.h"
#include "models/dorra/model.h"
#include "onnx/run_budget.h"
#include "onnx/run_log.h"
#include "onnx/test_models.h"
#include "support/answers_text.h"
#include "support/env_guard.h"
#include "support/run_sizes.h"
#include "support/temp_dir.h"

namespace hemlat::dorra {
namespace {

namespace fs = std::filesystem;
using hemlat::testing::answers_text;
using hemlat::testing::EnvGuard;
using hemlat::testing::rows_run;
using hemlat::testing::runs_within;
using hemlat::testing::TempDir;
using hemlat::testing::test_embedding;
using hemlat::testing::test_model;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kBpeTokenizer = fs::path(HEMLAT_SOURCE_DIR) / "tests/fixtures/tokenizer/modernbert_bpe.json";
const std::string kSnapshot = "models--Orvinta--dorra-onnx/snapshots/c0ffee/";

// Word-level vocabulary: the specials and the unknown token below 20, the words of a test from 20
// on. The embedding's values repeat every 11 ids and id 30 matches the unknown token's, so up to
// ten words score apart from each other and from an unknown text.
constexpr std::int64_t kPad = 0, kCls = 1, kSep = 2, kMask = 3, kUnk = 8, kFirstWord = 20;

// A tokenizer without normalizer or pre-tokenizer: every text is one token, its own id when it is
// in `words`, else the unknown token.
std::string word_tokenizer(const std::vector<std::string>& words) {
  json::Object vocab;
  for (std::int64_t id = 0; id < kFirstWord; ++id)
    vocab.emplace("<filler " + std::to_string(id) + ">", json::Value::from_i64(id));
  const std::pair<const char*, std::int64_t> specials[] = {
      {"[PAD]", kPad}, {"[CLS]", kCls}, {"[SEP]", kSep}, {"[MASK]", kMask}, {"[UNK]", kUnk}};
  for (const auto& [token, id] : specials) {
    vocab.erase("<filler " + std::to_string(id) + ">");
    vocab.emplace(token, json::Value::from_i64(id));
  }
  for (std::size_t i = 0; i < words.size(); ++i)
    vocab.emplace(words[i], json::Value::from_i64(kFirstWord + static_cast<std::int64_t>(i)));
  json::Object model{{"type", "WordLevel"}, {"vocab", std::move(vocab)}, {"unk_token", "[UNK]"}};
  json::Object def{{"version", "1.0"},          {"truncation", nullptr},
                   {"padding", nullptr},        {"added_tokens", json::Array{}},
                   {"normalizer", nullptr},     {"pre_tokenizer", nullptr},
                   {"post_processor", nullptr}, {"decoder", nullptr},
                   {"model", std::move(model)}};
  return json::write_compact(json::Value(std::move(def)));
}

// A cache holding the dorra repository as the hub lays it out; the hub address points at a closed
// local port, so a file missing from the cache fails fast.
class DorraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub::set_cache_dir_override(cache_.path().string());
    hub::set_hub_address("http://127.0.0.1:9");
    env_.unset(kOnnxFileVariable);
    env_.set("HEMLAT_NO_PROGRESS", "1");
    cache_.write("models--Orvinta--dorra-onnx/refs/main", "c0ffee");
    install("dorra.onnx", read_file(test_model("dorra_columns.onnx")));
    install("tokenizer.json", read_file(kBpeTokenizer));
  }
  void TearDown() override { hub::detail::clear_cache_dir_override_for_tests(); }

  void install(const std::string& file, const std::string& content) {
    cache_.write(kSnapshot + file, content);
  }
  void remove(const std::string& file) { fs::remove(cache_.path() / kSnapshot / file); }

  DorraModel load() {
    auto m = dorra_load();
    EXPECT_TRUE(m) << (m ? "" : m.error().joined());
    return std::move(*m);
  }

  TempDir cache_;
  EnvGuard env_;
};

// ---- loading ----

TEST_F(DorraTest, OnnxFileNameAndItsDataFile) {
  struct Case {
    std::optional<std::string> variable;
    std::string cached;               // the graph's name in the cache
    std::set<std::string> requested;  // files asked of the hub (missing from the cache)
    bool loads;
  };
  const Case cases[] = {
      {std::nullopt, "dorra.onnx", {"dorra.onnx.data", "rl_agent_config.json"}, true},
      {"custom.onnx", "custom.onnx", {"custom.onnx.data", "rl_agent_config.json"}, true},
      {"custom.bin", "custom.bin", {"rl_agent_config.json"}, true},
      {"missing.onnx", "dorra.onnx", {"missing.onnx"}, false},
      {"", "dorra.onnx", {}, false},
      {"bad\xff.onnx", "dorra.onnx", {"dorra.onnx.data", "rl_agent_config.json"}, true},  // not text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("<unset>"));
    remove("dorra.onnx");
    install(c.cached, read_file(test_model("dorra_columns.onnx")));
    EnvGuard env;
    fakes::clear_proxy_env(env);
    if (c.variable) env.set(kOnnxFileVariable, *c.variable);
    fakes::FakeHttpServer hub;  // answers 404 to everything
    hub::set_hub_address(hub.url());
    auto m = dorra_load();
    std::set<std::string> requested;
    for (const auto& r : hub.requests()) requested.insert(r.target.substr(r.target.rfind('/') + 1));
    EXPECT_EQ(requested, c.requested);
    EXPECT_EQ(m.has_value(), c.loads);
    if (!m) {
      EXPECT_EQ(m.error().message(), "download dorra.onnx (DORRA_ONNX_FILE to override)");
      EXPECT_FALSE(m.error().causes().empty());
    }
    remove(c.cached);
  }
}

TEST_F(DorraTest, LoadFailuresCarryTheirContext) {
  remove("tokenizer.json");
  auto m = dorra_load();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "download tokenizer");
  EXPECT_FALSE(m.error().causes().empty());

  install("tokenizer.json", R"({"model": {"type": "Nonesuch"}})");
  m = dorra_load();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("tokenizer load: ")) << m.error().message();
  EXPECT_TRUE(m.error().causes().empty());

  install("tokenizer.json", read_file(kBpeTokenizer));
  install("dorra.onnx", "not a model");
  m = dorra_load();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "ort session from model.onnx");
}

TEST_F(DorraTest, ConfiguredTemperatures) {
  const auto builtin = builtin_temperature_by_options();
  struct Case {
    std::optional<std::string> config;
    KindTemperatures kinds;
    TemperatureMap changed;  // entries that differ from or add to the built-in map
  };
  const Case cases[] = {
      {std::nullopt, kBuiltinKindTemperatures, {}},
      {"not json", kBuiltinKindTemperatures, {}},
      {R"({"temperature": [0.1, 9, "x", 2.0]})", {0.5f, 5.0f, 1.9833995f}, {}},
      {R"({"temperature": [1e39, 2]})", {1.0f, 2.0f, 1.9833995f}, {}},
      {R"({"temperature": [null, 2, 3]})", {1.636903f, 2.0f, 3.0f}, {}},
      // Beyond even a 64-bit float: still a number, so not finite as a 32-bit float.
      {R"({"temperature": [1e400, -1e400, 1e-400]})", {1.0f, 1.0f, 0.5f}, {}},
      // Just above the midpoint between 1 and the next float: the nearest float is the next one,
      // which a detour through a 64-bit float (landing on the midpoint itself) would miss.
      {R"({"temperature": [1.0000000596046447753906250001]})", {1.00000012f, 1.25143f, 1.9833995f}, {}},
      {"[2, 3]", kBuiltinKindTemperatures, {}},
      {R"({"temperature": 2, "temperature_by_options": [1]})", kBuiltinKindTemperatures, {}},
      {R"({"temperature_by_options": {"score:2": 3.0, "choice:2": 1e39, "noul:2": "x", "any key": 0}})",
       kBuiltinKindTemperatures,
       {{"score:2", 3.0f}, {"choice:2", 1.0f}, {"any key", 0.5f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.value_or("<absent>"));
    remove("rl_agent_config.json");
    if (c.config) install("rl_agent_config.json", *c.config);
    DorraModel m = load();
    EXPECT_EQ(m.kind_temperatures, c.kinds);
    TemperatureMap want = builtin;
    for (const auto& [key, t] : c.changed) want.insert_or_assign(key, t);
    EXPECT_EQ(m.temperature_by_options, want);
  }
}

TEST_F(DorraTest, SpecialTokenIds) {
  DorraModel m = load();
  EXPECT_EQ(m.cls_id, *m.tokenizer.token_to_id("[CLS]"));
  EXPECT_EQ(m.sep_id, *m.tokenizer.token_to_id("[SEP]"));
  EXPECT_EQ(m.mask_id, *m.tokenizer.token_to_id("[MASK]"));
  EXPECT_EQ(m.pad_id, *m.tokenizer.token_to_id("[PAD]"));

  // The same definition with the four tokens renamed everywhere.
  std::string def = read_file(kBpeTokenizer);
  for (const std::string token : {"\"[CLS]\"", "\"[SEP]\"", "\"[MASK]\"", "\"[PAD]\""})
    for (std::size_t at; (at = def.find(token)) != std::string::npos;) def[at + 2] = 'q';
  install("tokenizer.json", def);
  m = load();
  EXPECT_EQ(m.cls_id, 1);
  EXPECT_EQ(m.sep_id, 2);
  EXPECT_EQ(m.mask_id, 50284);
  EXPECT_EQ(m.pad_id, 0);
}

// ---- small rules ----

TEST(DorraRules, QtypeAndTemperatureLookup) {
  const TemperatureMap builtin = builtin_temperature_by_options();
  TemperatureMap with_score = builtin;
  with_score["score:2"] = 3.0f;
  const struct {
    std::string kind;
    std::int64_t qtype;
    float builtin_t, with_score_t;
  } cases[] = {
      {"choice", 0, 1.9063563f, 1.9063563f}, {"score", 1, 1.25143f, 3.0f},
      {"noul", 2, 1.9833995f, 1.9833995f},   {"rank", 2, 1.9833995f, 1.9833995f},
      {"Choice", 2, 1.9833995f, 1.9833995f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dorra_qtype(c.kind), c.qtype) << c.kind;
    EXPECT_EQ(dorra_temperature_for(c.kind, kBuiltinKindTemperatures, builtin), c.builtin_t) << c.kind;
    EXPECT_EQ(dorra_temperature_for(c.kind, kBuiltinKindTemperatures, with_score), c.with_score_t) << c.kind;
  }
}

TEST(DorraRules, ReplaceMaskToken) {
  const std::pair<std::string, std::string> cases[] = {
      {"a [MASK] b [MASK]", "a   b  "},
      {"[MASK][MASK]", "  "},
      {"[MAS[MASK]K]", "[MAS K]"},
      {"no marker [mask]", "no marker [mask]"},
      {"", ""},
      {"[MASK", "[MASK"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(replace_mask_token(in), want) << in;
}

TEST(DorraRules, ChoiceAnswerPicksTheFirstLargest) {
  const float nan = std::nanf("");
  const std::vector<std::string> names = {"a", "b", "c"};
  const struct {
    std::vector<float> probabilities;
    std::string choice;
  } cases[] = {
      {{0.2f, 0.5f, 0.3f}, "b"}, {{0.4f, 0.4f, 0.2f}, "a"}, {{0.2f, nan, 0.3f}, "c"},
      {{nan, 0.5f, 0.5f}, "a"},  {{0.1f, 0.2f}, "b"},
  };
  for (const auto& c : cases) {
    const Answer::Choice a = dorra_choice_answer(names, c.probabilities, 3);
    EXPECT_EQ(a.choice, c.choice);
    EXPECT_EQ(a.probabilities.size(), c.probabilities.size());
  }
  // Four decimals, halves away from zero: 0.00125 and 0.00005 sit on halves in 32-bit floats.
  const Answer::Choice halves =
      dorra_choice_answer(names, std::vector<float>{0.00125f, 0.00005f, 0.99875f}, 3);
  EXPECT_EQ(halves.probabilities, (ProbabilityMap{{"a", 0.0013f}, {"b", 0.0001f}, {"c", 0.9988f}}));
  // A best index without a name gives the empty choice; probabilities pair up to the shorter list.
  const Answer::Choice short_names =
      dorra_choice_answer(std::vector<std::string>{"a"}, std::vector<float>{0.123456f, 0.9f}, 2);
  EXPECT_EQ(short_names.choice, "");
  EXPECT_EQ(short_names.probabilities, (ProbabilityMap{{"a", 0.1235f}}));
  EXPECT_EQ(short_names.confidence,
            round_to_decimals(entropy_confidence(std::vector<float>{0.123456f, 0.9f}, 2), 4));
}

// ---- encoding ----

class DorraEncodeTest : public DorraTest {
 protected:
  void SetUp() override {
    DorraTest::SetUp();
    model_.emplace(load());
  }
  std::vector<std::int64_t> tokens(const std::string& text) const {
    auto e = model_->tokenizer.encode(text, false);
    return {e->ids.begin(), e->ids.end()};
  }
  // A text of repeated words that encodes to at least `n` tokens with a leading space.
  std::string long_text(std::size_t n) const {
    std::string s = "w";
    while (tokens(" " + s).size() < n) s += " w";
    return s;
  }
  std::optional<DorraModel> model_;
};

TEST_F(DorraEncodeTest, RowLayout) {
  const std::vector<std::string> options = {"first [MASK] option", "second"};
  const DorraInput row = dorra_encode_inputs(*model_, "the state", "choice", "pick one", options);
  std::vector<std::int64_t> want = {model_->cls_id};
  auto add = [&](const std::vector<std::int64_t>& t) { want.insert(want.end(), t.begin(), t.end()); };
  add(tokens("choice question: pick one"));
  want.push_back(model_->sep_id);
  const std::size_t first_marker = want.size();
  want.push_back(model_->mask_id);
  add(tokens(" first   option"));  // "[MASK]" in a text becomes a space, never a marker
  const std::size_t second_marker = want.size();
  want.push_back(model_->mask_id);
  add(tokens(" second"));
  want.push_back(model_->sep_id);
  add(tokens("the state"));
  want.push_back(model_->sep_id);
  EXPECT_EQ(row.ids, want);
  EXPECT_EQ(row.marker_positions, (std::vector<std::size_t>{first_marker, second_marker}));
  EXPECT_EQ(std::count(row.ids.begin(), row.ids.end(), model_->mask_id), 2);
}

TEST_F(DorraEncodeTest, Budgets) {
  const std::string long_option = long_text(60);
  const std::string long_instructions = long_text(300);
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string state;
    std::size_t header_tokens;                // kept of the header
    std::vector<std::size_t> segment_tokens;  // option tokens kept after each marker
  };
  const std::size_t b = tokens(" b").size();
  const Case cases[] = {
      // 60 option tokens keep 48; the header gets the room left of 192.
      {"long option", {long_option, "b"}, "s", 192 - 49 - (1 + b), {48, b}},
      // The state fills the row up to the final [SEP] at 511.
      {"long state", {long_option, "b"}, long_text(700), 192 - 49 - (1 + b), {48, b}},
      // Five 49-token segments leave room -53: each is cut to 176 / 5 = 35, the header gets 17.
      {"cut segments", std::vector<std::string>(5, long_option), "s", 17, std::vector<std::size_t>(5, 34)},
  };
  const auto header = tokens("choice question: " + long_instructions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DorraInput row = dorra_encode_inputs(*model_, c.state, "choice", long_instructions, c.options);
    ASSERT_EQ(row.marker_positions.size(), c.options.size());
    ASSERT_LE(row.ids.size(), 512u);
    ASSERT_EQ(row.marker_positions[0], 2 + c.header_tokens);
    EXPECT_TRUE(std::equal(row.ids.begin() + 1,
                           row.ids.begin() + 1 + static_cast<std::ptrdiff_t>(c.header_tokens),
                           header.begin()));
    EXPECT_EQ(row.ids[1 + c.header_tokens], model_->sep_id);
    std::size_t at = 0;
    for (std::size_t k = 0; k < c.options.size(); ++k) {
      at = row.marker_positions[k];
      EXPECT_EQ(row.ids[at], model_->mask_id);
      const auto full = tokens(" " + c.options[k]);
      for (std::size_t i = 0; i < c.segment_tokens[k]; ++i) EXPECT_EQ(row.ids[at + 1 + i], full[i]);
      at += 1 + c.segment_tokens[k];
      EXPECT_EQ(row.ids[at], k + 1 < c.options.size() ? model_->mask_id : model_->sep_id) << k;
    }
    // The state after the options' [SEP], cut to what fits before the final [SEP].
    const auto state = tokens(c.state);
    const std::size_t kept = std::min(state.size(), 511 - (at + 1));
    EXPECT_EQ(row.ids.size(), at + 1 + kept + 1);
    EXPECT_TRUE(std::equal(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(kept),
                           row.ids.begin() + static_cast<std::ptrdiff_t>(at + 1)));
    EXPECT_EQ(row.ids.back(), model_->sep_id);
    if (c.name == "long state") {
      EXPECT_EQ(row.ids.size(), 512u);
    }
  }
}

TEST_F(DorraEncodeTest, MarkersBeyondTheRowAreDropped) {
  // 130 options: each segment cut to 4, so the markers run past 512; the header gets 8. The
  // first option is one token, so the later markers sit at 12 + 4j and one lands on 512 itself.
  ASSERT_EQ(tokens(" a").size(), 1u);
  std::vector<std::string> options = {"a"};
  for (int i = 1; i < 130; ++i) options.push_back("option number " + std::to_string(i) + " with words");
  const DorraInput row = dorra_encode_inputs(*model_, "state", "choice", long_text(40), options);
  EXPECT_EQ(row.ids.size(), 512u);
  EXPECT_EQ(row.ids[508], model_->mask_id);      // the last marker kept; the one at 512 was cut off
  ASSERT_EQ(row.marker_positions.size(), 126u);  // markers at 10, then 12, 16, ..., 508
  EXPECT_EQ(row.marker_positions[0], 10u);
  for (std::size_t k = 1; k < row.marker_positions.size(); ++k)
    EXPECT_EQ(row.marker_positions[k], 12 + 4 * (k - 1));
}

TEST_F(DorraEncodeTest, TextsTheTokenizerRefusesContributeNothing) {
  // The word-level tokenizer without an unknown token refuses any text not in its vocabulary.
  std::string def = word_tokenizer({" yes"});
  def.replace(def.find(R"("unk_token":"[UNK]")"), 19, R"("unk_token":"[NONE]")");
  install("tokenizer.json", def);
  const DorraModel m = load();
  const std::vector<std::string> options = {"yes", "refused"};
  const DorraInput row = dorra_encode_inputs(m, "refused state", "choice", "refused", options);
  EXPECT_EQ(row.ids, (std::vector<std::int64_t>{kCls, kSep, kMask, kFirstWord, kMask, kSep, kSep}));
  EXPECT_EQ(row.marker_positions, (std::vector<std::size_t>{2, 4}));
}

// ---- running ----

TEST_F(DorraTest, RunPadsRowsAndMarkers) {
  const DorraModel m = load();
  ASSERT_NE(test_embedding(m.pad_id, 0), test_embedding(0, 0));
  // Row 0 is shorter and ends in its only marker: the token after it is padding, and its second
  // marker column is masked. Row 1's second column carries its qtype.
  const DorraInput rows[] = {{{m.cls_id, 25, m.mask_id}, {2}, 1},
                             {{m.cls_id, m.mask_id, 27, m.mask_id, 44, 45, 46}, {1, 3}, 2}};
  auto scores = dorra_run(m, rows);
  ASSERT_TRUE(scores) << scores.error().joined();
  ASSERT_EQ(scores->rows, 2u);
  ASSERT_EQ(scores->columns, 2u);
  const std::vector<float> want = {test_embedding(m.pad_id, 0), 0.0f, test_embedding(27, 0),
                                   test_embedding(44, 0) + 2.0f};
  EXPECT_EQ(scores->data, want);
}

TEST_F(DorraTest, RunFeedsFiveInputsPaddedToTheLongestRowAndTheMostMarkers) {
  // The graph echoes each row's input_ids, attention_mask, marker_pos, marker_mask and qtype.
  install("dorra.onnx", read_file(test_model("dorra_echo.onnx")));
  const DorraModel m = load();
  const std::int64_t p = m.pad_id;
  const DorraInput rows[] = {{{m.cls_id, m.mask_id, 25, m.sep_id}, {1}, 1},
                             {{m.cls_id, 30, m.mask_id, 27, m.mask_id, 44, m.sep_id}, {2, 4}, 0},
                             {{m.cls_id, m.sep_id}, {}, 2}};
  auto echo = dorra_run(m, rows);
  ASSERT_TRUE(echo) << echo.error().joined();
  ASSERT_EQ(echo->rows, 3u);
  ASSERT_EQ(echo->columns, 2u * 7 + 2u * 2 + 1);
  const std::vector<std::vector<std::int64_t>> want = {
      {m.cls_id, m.mask_id, 25, m.sep_id, p, p, p, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1},
      {m.cls_id, 30, m.mask_id, 27, m.mask_id, 44, m.sep_id, 1, 1, 1, 1, 1, 1, 1, 2, 4, 1, 1, 0},
      {m.cls_id, m.sep_id, p, p, p, p, p, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
  };
  for (std::size_t r = 0; r < want.size(); ++r)
    for (std::size_t c = 0; c < want[r].size(); ++c)
      EXPECT_EQ(echo->at(r, c), static_cast<float>(want[r][c])) << r << ", " << c;
}

TEST_F(DorraTest, RunReadsTheFirstOutputWhateverItsName) {
  install("dorra.onnx", read_file(test_model("dorra.onnx")));  // second output "logits" is a decoy
  const DorraModel m = load();
  const DorraInput rows[] = {{{m.cls_id, m.mask_id, 40, m.mask_id, 41}, {1, 3}, 2}};
  auto scores = dorra_run(m, rows);
  ASSERT_TRUE(scores) << scores.error().joined();
  EXPECT_EQ(scores->data, (std::vector<float>{test_embedding(40, 0) + 2, test_embedding(41, 0) + 2}));
}

// ---- decisions ----

json::Value json_of(const std::string& text) { return *json::parse(text); }

Question question(std::string name, std::string kind, std::string instructions,
                  std::optional<std::string> criteria, std::optional<float> temperature = std::nullopt) {
  return Question{std::move(name), std::move(kind), std::move(instructions), temperature,
                  criteria ? std::optional<json::Value>(json_of(*criteria)) : std::nullopt};
}

class DorraDecideTest : public DorraTest {
 protected:
  // Loads the model with a word-level tokenizer that knows exactly `words`.
  void words(const std::vector<std::string>& options) {
    std::vector<std::string> w;
    for (const auto& o : options) w.push_back(" " + o);
    install("tokenizer.json", word_tokenizer(w));
    model_.emplace(load());
  }
  // The score the graph gives an option: the embedding of its token, the unknown token when the
  // option text is not in the vocabulary.
  float option_score(const std::string& option_text) const {
    const auto id = model_->tokenizer.token_to_id(" " + option_text);
    return test_embedding(id ? *id : kUnk, 0);
  }
  // The two probabilities of a row (first, second) with the second column shifted by qtype.
  std::vector<float> row(const std::string& first, const std::string& second, float qtype, float t) const {
    const float scaled[] = {option_score(first) / t, (option_score(second) + qtype) / t};
    return softmax_with_temperature(scaled, 1.0f);
  }
  Result<AnswerMap> decide(const std::vector<Question>& qs, std::optional<float> t = std::nullopt,
                           const json::Value& state = json::Value("the state")) {
    return dorra_decide(*model_, state, qs, t);
  }
  std::optional<DorraModel> model_;
};

float r4(float x) { return round_to_decimals(x, 4); }

TEST_F(DorraDecideTest, NoulOptionTexts) {
  const std::string yes = "A: yes \u2014 Is it red?", no = "B: no \u2014 Is it red?";
  const std::string yes_default = "A: yes, the statement holds",
                    no_default = "B: no, the statement does not hold";
  words({yes, no, yes_default, no_default, "A: crimson", "B: green", "A: 7"});
  const struct {
    std::string instructions;
    std::optional<std::string> criteria;
    std::string a, b;
  } cases[] = {
      {"  Is it red?\n", std::nullopt, yes, no},
      {"\u3000Is it red?\u00a0", std::nullopt, yes, no},  // white space beyond ASCII trims too
      {"", std::nullopt, yes_default, no_default},
      {" \t ", "null", yes_default, no_default},
      {"Is it red?", R"({"TRUE": "crimson", "false": ""})", "A: crimson", no},
      {"Is it red?", R"({"true": null, "False": "green"})", yes, "B: green"},
      {"", R"({"true": 7})", "A: 7", no_default},
  };
  const float t = 1.9063563f;  // "choice:2": a noul question is asked as a two-option choice
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instructions + " / " + c.criteria.value_or("-"));
    auto answers = decide({question("q", "noul", c.instructions, c.criteria)});
    ASSERT_TRUE(answers) << answers.error().display();
    const auto& noul = std::get<Answer::Noul>(answers->at("q").value);
    EXPECT_EQ(noul.noul, r4(row(c.a, c.b, 0.0f, t)[0]));
  }
}

TEST_F(DorraDecideTest, ChoiceOptionTextsAndPairs) {
  words({"apple", "pear: green", "plum: {\"ripe\": true}", "zest: 3", "b"});
  const float t = 1.9063563f;
  // Two options (null and empty descriptions give the bare name): one row.
  auto answers = decide({question("two", "choice", "", R"({"b": "", "apple": null})"),
                         question("four", "choice", "which?",
                                  R"({"apple": null, "pear": "green", "plum": {"ripe": true}, "zest": 3})")});
  ASSERT_TRUE(answers) << answers.error().display();
  const auto& two = std::get<Answer::Choice>(answers->at("two").value);
  const auto p = row("apple", "b", 0.0f, t);
  EXPECT_EQ(two.probabilities, (ProbabilityMap{{"apple", r4(p[0])}, {"b", r4(p[1])}}));
  EXPECT_EQ(two.choice, p[0] > p[1] ? "apple" : "b");
  EXPECT_EQ(two.confidence, r4(entropy_confidence(p, 2)));

  // Four options: six pairwise rows, each option's shares averaged over the six.
  const std::vector<std::string> names = {"apple", "pear", "plum", "zest"};
  const std::vector<std::string> texts = {"apple", "pear: green", "plum: {\"ripe\": true}", "zest: 3"};
  std::vector<float> shares(4, 0.0f);
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t l = k + 1; l < 4; ++l) {
      const auto q = row(texts[k], texts[l], 0.0f, t);
      shares[k] += q[0];
      shares[l] += q[1];
    }
  for (float& s : shares) s /= 6.0f;
  const auto& four = std::get<Answer::Choice>(answers->at("four").value);
  ProbabilityMap want;
  float sum = 0.0f;
  for (std::size_t i = 0; i < 4; ++i) {
    want[names[i]] = r4(shares[i]);
    sum += four.probabilities.at(names[i]);
  }
  EXPECT_EQ(four.probabilities, want);
  EXPECT_NEAR(sum, 1.0f, 3e-4f);
  EXPECT_EQ(four.choice, names[std::max_element(shares.begin(), shares.end()) - shares.begin()]);
  EXPECT_EQ(four.confidence, r4(entropy_confidence(shares, 4)));
  // Every option scored apart from the others and from an unknown text: a wrong text would show.
  std::set<float> distinct;
  for (const auto& text : texts) distinct.insert(option_score(text));
  distinct.insert(test_embedding(kUnk, 0));
  EXPECT_EQ(distinct.size(), 5u);
}

TEST_F(DorraDecideTest, ScoreWithTwoLevels) {
  words({"level 0: low", "level 1: {\"what\": \"high\"}"});
  const std::string criteria = R"(["low", {"what": "high"}])";
  for (const std::optional<std::string>& config :
       {std::optional<std::string>(),
        std::optional<std::string>(R"({"temperature_by_options": {"score:2": 3.0}})")}) {
    if (config) {
      install("rl_agent_config.json", *config);
      model_.emplace(load());
    }
    const float t = config ? 3.0f : 1.25143f;
    auto answers = decide({question("s", "score", "how high", criteria)});
    ASSERT_TRUE(answers) << answers.error().display();
    const auto& s = std::get<Answer::Score>(answers->at("s").value);
    const auto p = row("level 0: low", "level 1: {\"what\": \"high\"}", 1.0f, t);  // qtype 1
    EXPECT_EQ(s.probabilities, (ProbabilityMap{{"0", r4(p[0])}, {"1", r4(p[1])}}));
    EXPECT_EQ(s.legend, (LegendMap{{"0", "low"}, {"1", "{\"what\": \"high\"}"}}));
    EXPECT_EQ(s.score, r4(0.0f * p[0] + 1.0f * p[1]));
    EXPECT_EQ(s.confidence, r4(entropy_confidence(p, 2)));
  }
}

TEST_F(DorraDecideTest, TemperaturePrecedence) {
  words({"A: yes, the statement holds", "B: no, the statement does not hold"});
  const std::string a = "A: yes, the statement holds", b = "B: no, the statement does not hold";
  const struct {
    std::optional<float> on_question, on_request;
    float used;
  } cases[] = {{0.7f, 3.5f, 0.7f},
               {std::nullopt, 3.5f, 3.5f},
               {std::nullopt, std::nullopt, 1.9063563f},
               {0.01f, std::nullopt, 0.01f}};  // a given temperature is not floored or clamped
  for (const auto& c : cases) {
    auto answers = decide({question("q", "noul", "", std::nullopt, c.on_question)}, c.on_request);
    ASSERT_TRUE(answers);
    EXPECT_EQ(std::get<Answer::Noul>(answers->at("q").value).noul, r4(row(a, b, 0.0f, c.used)[0])) << c.used;
  }
}

TEST_F(DorraDecideTest, ZeroTemperatureGivesNotANumberWithoutFailing) {
  words({"A: yes, the statement holds", "B: no, the statement does not hold", "x"});
  for (const bool on_question : {true, false}) {
    auto answers = decide(
        {question("n", "noul", "", std::nullopt, on_question ? std::optional<float>(0.0f) : std::nullopt),
         question("c", "choice", "", R"({"x": null, "y": null})",
                  on_question ? std::optional<float>(0.0f) : std::nullopt)},
        on_question ? std::nullopt : std::optional<float>(0.0f));
    ASSERT_TRUE(answers) << answers.error().display();
    EXPECT_TRUE(std::isnan(std::get<Answer::Noul>(answers->at("n").value).noul));
    const auto& c = std::get<Answer::Choice>(answers->at("c").value);
    EXPECT_TRUE(std::isnan(c.probabilities.at("x")) || std::isnan(c.probabilities.at("y")));
  }
}

TEST_F(DorraDecideTest, EqualProbabilitiesPickTheFirstName) {
  words({});  // every option reads as the unknown token
  auto answers = decide({question("c", "choice", "", R"({"zeta": "z", "alpha": "a"})"),
                         question("p", "choice", "", R"({"zeta": "z", "alpha": "a", "mid": null})")});
  ASSERT_TRUE(answers);
  for (const char* name : {"c", "p"})
    EXPECT_EQ(std::get<Answer::Choice>(answers->at(name).value).choice, "alpha");
  EXPECT_EQ(std::get<Answer::Choice>(answers->at("c").value).probabilities.at("zeta"), 0.5f);
}

TEST_F(DorraDecideTest, Failures) {
  words({});
  const struct {
    std::string name;
    Question q;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {"unknown kind", question("q", "rank", "", "{\"a\": null}"), Error::Kind::External,
       "dorra question: unknown kind rank"},
      {"score absent", question("q", "score", "", std::nullopt), Error::Kind::External,
       "dorra question needs score criteria (a list)"},
      {"score object", question("q", "score", "", "{\"a\": 1}"), Error::Kind::External,
       "dorra question needs score criteria (a list)"},
      {"score empty", question("q", "score", "", "[]"), Error::Kind::External,
       "dorra score needs at least one level"},
      {"choice list", question("q", "choice", "", "[\"a\", \"b\"]"), Error::Kind::External,
       "dorra question needs choice criteria (an object)"},
      {"choice absent", question("q", "choice", "", std::nullopt), Error::Kind::External,
       "dorra question needs choice criteria (an object)"},
      {"choice empty", question("q", "choice", "", "{}"), Error::Kind::External,
       "dorra choice needs at least one option"},
      {"noul criteria", question("q", "noul", "", "{\"maybe\": \"x\"}"), Error::Kind::External,
       noul_criteria_texts(json_of("{\"maybe\": \"x\"}")).error()},
      {"one option", question("q1", "choice", "", "{\"a\": null}"), Error::Kind::Wire,
       "dorra question \"q1\": this ONNX export scores exactly 2 options per question, but a 1-option choice "
       "was asked"},
      {"three levels", question("q3", "score", "", "[\"a\", \"b\", \"c\"]"), Error::Kind::Wire,
       "dorra question \"q3\": this ONNX export scores exactly 2 options per question, but a 3-option score "
       "was asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good question first: the failing one still ends the whole call.
    auto answers = decide({question("good", "noul", "", std::nullopt), c.q});
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error().kind(), c.kind);
    if (c.kind == Error::Kind::Wire) {
      EXPECT_EQ(answers.error().text(), c.message);
    } else {
      EXPECT_EQ(answers.error().display(), c.message);
      EXPECT_TRUE(answers.error().source()->causes().empty());
    }
  }
}

TEST_F(DorraDecideTest, NoQuestionsNoAnswers) {
  words({});
  auto answers = decide({});
  ASSERT_TRUE(answers);
  EXPECT_TRUE(answers->empty());
}

TEST_F(DorraDecideTest, BatchFailureFallsBackToSingleRows) {
  words({"A: yes, the statement holds", "B: no, the statement does not hold", "level 0: low", "level 1: high",
         "x", "y", "z"});
  const std::vector<Question> qs = {question("n", "noul", "", std::nullopt),
                                    question("s", "score", "", R"(["low", "high"])"),
                                    question("c", "choice", "", R"({"x": null, "y": null, "z": null})")};
  auto batched = decide(qs);
  ASSERT_TRUE(batched) << batched.error().display();
  // The same model whose graph refuses any run of more than one row.
  install("dorra.onnx", read_file(test_model("dorra_one_row.onnx")));
  model_.emplace(load());
  const DorraInput two_rows[] = {{{kCls, kMask, 20, kMask, 21}, {1, 3}, 0},
                                 {{kCls, kMask, 20, kMask, 21}, {1, 3}, 0}};
  ASSERT_FALSE(dorra_run(*model_, two_rows));
  auto alone = decide(qs);
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_EQ(std::get<Answer::Noul>(alone->at("n").value).noul,
            std::get<Answer::Noul>(batched->at("n").value).noul);
  const auto& s1 = std::get<Answer::Score>(alone->at("s").value);
  const auto& s2 = std::get<Answer::Score>(batched->at("s").value);
  EXPECT_EQ(s1.probabilities, s2.probabilities);
  EXPECT_EQ(s1.score, s2.score);
  const auto& c1 = std::get<Answer::Choice>(alone->at("c").value);
  const auto& c2 = std::get<Answer::Choice>(batched->at("c").value);
  EXPECT_EQ(c1.probabilities, c2.probabilities);
  EXPECT_EQ(c1.choice, c2.choice);
  EXPECT_EQ(c1.confidence, c2.confidence);
}

TEST_F(DorraDecideTest, ChunkedRunsGiveTheAnswersOfOneRun) {
  // The BPE tokenizer makes rows of different lengths (about 20 to 30 tokens), so the chunks are
  // padded differently from the one batch, and a budget of 50 or 100 tokens cuts the pairwise
  // questions' rows across chunks: the 36 pairs of "many" span up to 36 runs, so its options'
  // shares are summed across chunk boundaries.
  model_.emplace(load());
  const std::vector<Question> qs = {
      question("noul", "noul", "Is the reply polite and complete?", std::nullopt),
      question("animal", "choice", "Which one fits?",
               R"({"fox": "a quick animal", "dog": null, "text": "the words of a clear sky at noon",
                   "into": "inside"})"),
      question("urgency", "score", "How urgent is it?", R"(["low", "high"])"),
      question("two", "choice", "", R"({"yes": null, "no": "not at all"})"),
      question("many", "choice", "Which word?",
               R"({"red": null, "green": "grass", "blue": "sky at noon", "gray": null, "pink": "rose",
                   "black": "night", "white": "snow", "brown": null, "gold": "a ring"})"),
  };
  const std::size_t rows = 1 + 6 + 1 + 1 + 36;
  const json::Value state("the customer asked twice for a refund");
  RunLog unbounded;
  auto one_run = dorra_decide_within(*model_, state, qs, std::nullopt, std::size_t{1} << 40);
  ASSERT_TRUE(one_run) << one_run.error().display();
  EXPECT_EQ(unbounded.runs().size(), 1u);
  EXPECT_EQ(rows_run(unbounded.runs()), rows);
  // The options score apart, so a row read from the wrong place would show.
  for (const char* pairwise : {"animal", "many"}) {
    std::set<float> distinct;
    for (const auto& [name, p] : std::get<Answer::Choice>(one_run->at(pairwise).value).probabilities)
      distinct.insert(p);
    ASSERT_GT(distinct.size(), 2u) << pairwise;
  }
  const std::string want = answers_text(*one_run);

  // The second graph refuses runs of several rows, so every chunk of several rows falls back to
  // single runs. Every run, the refused ones included, stays within the budget.
  for (const char* graph : {"dorra_columns.onnx", "dorra_one_row.onnx"}) {
    install("dorra.onnx", read_file(test_model(graph)));
    model_.emplace(load());
    const bool batches = std::string_view(graph) == "dorra_columns.onnx";
    for (const std::size_t budget : {std::size_t{1}, std::size_t{50}, std::size_t{100}, kRunTokenBudget}) {
      RunLog log;
      auto chunked = dorra_decide_within(*model_, state, qs, std::nullopt, budget);
      ASSERT_TRUE(chunked) << graph << " within " << budget << ": " << chunked.error().display();
      EXPECT_EQ(answers_text(*chunked), want) << graph << " within " << budget;
      EXPECT_TRUE(runs_within(log.runs(), budget)) << graph;
      if (!batches) continue;
      EXPECT_EQ(rows_run(log.runs()), rows) << "within " << budget;  // every row runs once
      if (budget == 1) {
        EXPECT_EQ(log.runs().size(), rows);
      }
    }
  }
}

TEST_F(DorraDecideTest, RunFailuresInChunksOfOneRow) {
  words({});
  install("dorra.onnx", read_file(test_model("pell.onnx")));  // every run fails
  model_.emplace(load());
  const DorraInput one_row[] = {
      dorra_encode_inputs(*model_, "the state", "choice", "", std::vector<std::string>{"a", "b"})};
  auto run_error = dorra_run(*model_, one_row);
  ASSERT_FALSE(run_error);
  const json::Value state("the state");
  // A request of several rows names the first row's failure even when every chunk is one row.
  auto several = dorra_decide_within(
      *model_, state, {question("n", "noul", "", std::nullopt), question("m", "noul", "", std::nullopt)},
      std::nullopt, 1);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().display(), "dorra per-question run failed: " + run_error.error().message());
  // A request of one row gives the run's own error.
  auto single = dorra_decide_within(*model_, state, {question("n", "noul", "", std::nullopt)}, std::nullopt, 1);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().source()->joined(), run_error.error().joined());
}

TEST_F(DorraDecideTest, RunFailures) {
  words({});
  // A graph with other inputs: every run fails.
  install("dorra.onnx", read_file(test_model("pell.onnx")));
  model_.emplace(load());
  const DorraInput one_row[] = {
      dorra_encode_inputs(*model_, "the state", "choice", "", std::vector<std::string>{"a", "b"})};
  auto run_error = dorra_run(*model_, one_row);
  ASSERT_FALSE(run_error);

  // One row: the run's own error, causes and all.
  auto single = decide({question("n", "noul", "", std::nullopt)});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), Error::Kind::External);
  EXPECT_EQ(single.error().source()->joined(), run_error.error().joined());

  // Several rows: the first row run alone names its failure, without causes.
  auto several = decide({question("n", "noul", "", std::nullopt), question("m", "noul", "", std::nullopt)});
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().kind(), Error::Kind::External);
  EXPECT_EQ(several.error().display(), "dorra per-question run failed: " + run_error.error().message());
  EXPECT_TRUE(several.error().source()->causes().empty());
}

TEST_F(DorraDecideTest, HeaderNamesTheEncodedKindWithTheInstructionsAsGiven) {
  // The echo graph's first two columns are a row's [CLS] and its header, one word-level token:
  // the header's id when the row carries exactly the expected text, else the unknown token's.
  const std::vector<std::string> headers = {"choice question:  Is it red?\n", "score question: how high",
                                            "choice question: which?"};
  install("tokenizer.json", word_tokenizer(headers));
  install("dorra.onnx", read_file(test_model("dorra_echo.onnx")));
  model_.emplace(load());
  const float t = 100.0f;
  const struct {
    Question q;
    std::size_t header;
  } cases[] = {
      {question("n", "noul", " Is it red?\n", std::nullopt), 0},  // asked as a choice, untrimmed
      {question("s", "score", "how high", R"(["low", "high"])"), 1},
      {question("c", "choice", "which?", R"({"x": null, "y": null, "z": null})"), 2},  // every pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q.name);
    auto answers = decide({c.q}, t);
    ASSERT_TRUE(answers) << answers.error().display();
    const float scaled[] = {static_cast<float>(kCls) / t, static_cast<float>(kFirstWord + c.header) / t};
    const auto p = softmax_with_temperature(scaled, 1.0f);
    const Answer& a = answers->at(c.q.name);
    if (c.q.kind == "noul") {
      EXPECT_EQ(std::get<Answer::Noul>(a.value).noul, r4(p[0]));
    } else if (c.q.kind == "score") {
      EXPECT_EQ(std::get<Answer::Score>(a.value).probabilities.at("1"), r4(p[1]));
    } else {  // x comes first in both of its pairs
      EXPECT_EQ(std::get<Answer::Choice>(a.value).probabilities.at("x"), r4((p[0] + p[0]) / 3.0f));
    }
  }
}

TEST_F(DorraDecideTest, OutputWithoutTwoScoreColumnsFails) {
  words({});
  install("dorra.onnx", read_file(test_model("dorra_narrow.onnx")));  // one column per row
  model_.emplace(load());
  const struct {
    std::vector<Question> questions;
    std::string message;
  } cases[] = {
      {{question("n", "noul", "", std::nullopt)}, "dorra logits have shape 1 x 1; expected 1 rows of at least 2 columns"},
      {{question("n", "noul", "", std::nullopt), question("m", "noul", "", std::nullopt)},
       "dorra per-question run failed: dorra logits have shape 1 x 1; expected 1 rows of at least 2 columns"},
  };
  for (const auto& c : cases) {
    auto answers = decide(c.questions);
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error().kind(), Error::Kind::External);
    EXPECT_EQ(answers.error().display(), c.message);
  }
}

}  // namespace
}  // namespace hemlat::dorra

namespace hemlat::dorra {
namespace {

json::Value nested_words(int depth, int count) {
  json::Array words;
  std::string word = "w";
  for (int i = 0; i < count; ++i) {
    word.resize(1);
    word.append(std::to_string(i));
    words.emplace_back(i % 50 == 7 ? std::string_view("a [MASK] b") : std::string_view(word));
  }
  json::Value v(std::move(words));
  for (int i = 0; i < depth; ++i) {
    json::Object o;
    o.emplace(std::to_string(i), std::move(v));
    v = json::Value(std::move(o));
  }
  return v;
}

// The state tokens every row takes are the first ones of the whole state text's encoding, though
// only as much of a large state is read as the rows can hold; a tokenizer that refuses the text
// anywhere, even far past what the rows keep, leaves the state without tokens.
TEST_F(DorraEncodeTest, StateTokensAreTheFirstOfTheWholeText) {
  std::string refusing = read_file(kBpeTokenizer);
  // An unknown token missing from the vocabulary makes the BPE refuse any symbol it lacks: "~".
  refusing.replace(refusing.find(R"("~": 126)"), 8, R"("\u0001": 126)");
  refusing.replace(refusing.find(R"("unk_token": null)"), 17, R"("unk_token": "[NONE]")");
  const std::string long_text = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) {
      s.append("word[MASK] ").append(std::to_string(i)).append(i % 9 == 0 ? "\n  " : " ");
    }
    return s;
  }();
  const struct {
    std::string tokenizer;
    json::Value state;
    bool refused;
  } cases[] = {
      {read_file(kBpeTokenizer), nested_words(100, 3000), false},
      {read_file(kBpeTokenizer), json::Value(long_text), false},
      {read_file(kBpeTokenizer), json::Value("short [MASK] state"), false},
      {refusing, json::Value(long_text), false},
      {refusing, json::Value(long_text + "~"), true},
      {refusing, nested_words(3, 2000), false},
  };
  for (const auto& c : cases) {
    install("tokenizer.json", c.tokenizer);
    model_.emplace(load());
    const std::string text = value_to_prompt_text(c.state);
    SCOPED_TRACE(text.substr(0, 40) + " (" + std::to_string(text.size()) + " bytes)");
    std::vector<std::int64_t> want = dorra_tokens(*model_, text);
    EXPECT_EQ(want.empty(), c.refused);
    if (want.size() > kMaxRowTokens - 1) want.resize(kMaxRowTokens - 1);
    PromptTextSource source = PromptTextSource::for_value(c.state);
    EXPECT_EQ(dorra_state_tokens(*model_, source), want);
  }
}

}  // namespace
}  // namespace hemlat::dorra
