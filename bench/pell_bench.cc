// End-to-end pell_decide time against the bare session run of the same batch.
//
// usage: hemlat-pell-bench ENCODER.onnx TOKENIZER.json [benchmark flags]
// The encoder and tokenizer are laid out in a temporary model cache and loaded with pell_load,
// exactly as the program loads them. The ratio of the two timings is the overhead the decision
// layer adds to inference.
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

// About 300 tokens of ordinary prose.
std::string state_text() {
  std::string s;
  const char* words[] = {"the", "customer", "wrote", "again", "about", "a", "late", "delivery", "and", "asked",
                         "for", "refund", "while", "staying", "polite", "but", "firm"};
  for (int i = 0; i < 300; ++i) {
    s += words[i % 17];
    s += ' ';
  }
  return s;
}

std::vector<Question> choice_question() {
  json::Object criteria;
  criteria["refund"] = json::Value("the customer wants money back");
  criteria["replace"] = json::Value("the customer wants a replacement");
  criteria["complain"] = json::Value("the customer only complains");
  criteria["praise"] = json::Value("the customer is happy");
  Question q;
  q.name = "intent";
  q.kind = "choice";
  q.instructions = "What does the customer want?";
  q.criteria = json::Value(std::move(criteria));
  std::vector<Question> out;
  out.push_back(std::move(q));
  return out;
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
