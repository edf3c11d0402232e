// End-to-end pell_decide time against the bare session run of the same batch, and a choice of
// 1,000 options with a 1 KB and with a 100 KB state.
//
// usage: hemlat-pell-bench ENCODER.onnx TOKENIZER.json [benchmark flags]
// The encoder and tokenizer are laid out in a temporary model cache and loaded with pell_load,
// exactly as the program loads them. The ratio of the first two timings is the overhead the
// decision layer adds to inference; that of the last two what a longer state costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "hub/cache.h"
#include "json/value.h"
#include "models/pell/decide.h"
#include "models/pell/model.h"

namespace {

namespace fs = std::filesystem;
using namespace hemlat;

pell::PellModel* g_model = nullptr;

// Ordinary prose of `words` words.
std::string prose(std::size_t words) {
  std::string s;
  const char* vocabulary[] = {"the", "customer", "wrote", "again", "about", "a", "late", "delivery", "and",
                              "asked", "for", "refund", "while", "staying", "polite", "but", "firm"};
  for (std::size_t i = 0; i < words; ++i) {
    s += vocabulary[i % 17];
    s += ' ';
  }
  return s;
}

// About 300 tokens.
std::string state_text() { return prose(300); }

// Prose of `bytes` bytes (every word with its blank takes at least two).
std::string state_of_bytes(std::size_t bytes) {
  std::string s = prose(bytes / 2 + 1);
  s.resize(bytes);
  return s;
}

// A request of one choice question.
std::vector<Question> one_choice(std::string name, std::string instructions, json::Value criteria) {
  Question q;
  q.name = std::move(name);
  q.kind = "choice";
  q.instructions = std::move(instructions);
  q.criteria = std::move(criteria);
  std::vector<Question> out;
  out.push_back(std::move(q));
  return out;
}

std::vector<Question> choice_question() {
  json::Object criteria;
  criteria["refund"] = json::Value("the customer wants money back");
  criteria["replace"] = json::Value("the customer wants a replacement");
  criteria["complain"] = json::Value("the customer only complains");
  criteria["praise"] = json::Value("the customer is happy");
  return one_choice("intent", "What does the customer want?", json::Value(std::move(criteria)));
}

// One choice among `n` short options, each option its own name.
std::vector<Question> many_options_question(std::size_t n) {
  json::Array criteria;
  criteria.reserve(n);
  for (std::size_t i = 0; i < n; ++i) criteria.emplace_back("option " + std::to_string(i) + " of the list");
  return one_choice("pick", "Which option fits?", json::Value(std::move(criteria)));
}

// A choice of 1,000 options over a state of range(0) bytes. With the benchmark's tokenizer both
// the 1 KB and the 100 KB state fill the 512-token window of every pair, so the model runs are
// the same and the difference between the two is what the longer state costs before them.
void BM_PellChoiceOfThousand(benchmark::State& st) {
  const json::Value state(state_of_bytes(static_cast<std::size_t>(st.range(0))));
  const auto questions = many_options_question(1000);
  for (auto _ : st) {
    auto r = pell::pell_decide(*g_model, state, questions, std::nullopt);
    if (!r) st.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_PellDecide(benchmark::State& st) {
  const json::Value state(state_text());
  const auto questions = choice_question();
  for (auto _ : st) {
    auto r = pell::pell_decide(*g_model, state, questions, std::nullopt);
    if (!r) st.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_BareRun(benchmark::State& st) {
  // The same four pairs, encoded once outside the timing.
  const std::string state = state_text();
  std::vector<std::string> texts;
  const auto questions = choice_question();
  for (const auto& [name, d] : questions[0].criteria->as_object())
    texts.push_back("What does the customer want? " + d.as_string());
  const std::vector<std::string_view> firsts(texts.size(), state), seconds(texts.begin(), texts.end());
  auto batch = pell::pell_encode_batch(*g_model, firsts, seconds);
  const std::int64_t shape[] = {static_cast<std::int64_t>(batch->rows), static_cast<std::int64_t>(batch->columns)};
  for (auto _ : st) {
    auto ids = int64_tensor(batch->input_ids, shape);
    auto mask = int64_tensor(batch->attention_mask, shape);
    const NamedInput inputs[] = {{"input_ids", ids->get()}, {"attention_mask", mask->get()}};
    auto out = run_session(g_model->session, inputs);
    if (!out) st.SkipWithError(out.error().joined().c_str());
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_BareRun)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PellDecide)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PellChoiceOfThousand)->Arg(1 << 10)->Arg(100 << 10)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: hemlat-pell-bench ENCODER.onnx TOKENIZER.json [benchmark flags]\n";
    return 2;
  }
  char tmpl[] = "/tmp/hemlat-bench-XXXXXX";
  const fs::path cache = ::mkdtemp(tmpl);
  const fs::path snap = cache / "models--Veskora--pell-onnx-fp16/snapshots/bench";
  fs::create_directories(snap / "tokenizer");
  fs::create_symlink(fs::absolute(argv[1]), snap / "model.onnx");
  fs::create_symlink(fs::absolute(argv[2]), snap / "tokenizer/tokenizer.json");
  std::ofstream(cache / "models--Veskora--pell-onnx-fp16/snapshots/bench/calibration.json") << "{\"temperature\": 1.0}";
  fs::create_directories(cache / "models--Veskora--pell-onnx-fp16/refs");
  std::ofstream(cache / "models--Veskora--pell-onnx-fp16/refs/main") << "bench";
  hub::set_cache_dir_override(cache.string());
  auto model = pell::pell_load();
  if (!model) {
    std::cerr << model.error().report();
    return 1;
  }
  g_model = &*model;
  // One untimed decision first, so that neither timing pays for the session's first-run set-up.
  (void)pell::pell_decide(*g_model, json::Value(state_text()), choice_question(), std::nullopt);
  argc -= 2;
  argv += 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_model = nullptr;
  fs::remove_all(cache);
  return 0;
}
