// Tokenizer speed: tokens per second, single-threaded, encoding the benchmark corpus
// (tests/fixtures/tokenizer/bench_corpus.jsonl) with the real Qwen3 definition and special tokens
// added. After our figure it runs tools/tokenizer/bench_reference.js, which measures the
// reference library on the same corpus and definition, so one run shows both (skipped with
// --no-reference, or when scripts/bootstrap has not installed the reference library).
//
//   hemlat_tokenizer_bench [--definition=PATH] [--no-reference] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.h"
#include "tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;

// The default definition; main's --definition= replaces it before the benchmarks run, and
// run_reference passes the same path to the reference script.
fs::path g_definition = fs::path(HEMLAT_DEPS_DIR) / "tokenizer-qwen3-3.7.2" / "tokenizer.json";

std::vector<std::string> load_corpus() {
  const fs::path path =
      fs::path(HEMLAT_SOURCE_DIR) / "tests" / "fixtures" / "tokenizer" / "bench_corpus.jsonl";
  std::ifstream in(path);
  std::vector<std::string> texts;
  // Every line must be a JSON object with a string "text"; any other line ends the whole process
  // with status 1.
  for (std::string line; std::getline(in, line);) {
    auto v = hemlat::json::parse(line);
    if (!v || !v->find("text") || !v->find("text")->is_string()) {
      std::cerr << path << ": malformed line\n";
      std::exit(1);
    }
    texts.push_back(v->find("text")->as_string());
  }
  // A corpus file that cannot be opened yields no lines and also ends here.
  if (texts.empty()) {
    std::cerr << path << ": no corpus\n";
    std::exit(1);
  }
  return texts;
}

void BM_EncodeCorpus(benchmark::State& state) {
  // Loading the tokenizer and reading the corpus come before the timed loop, so neither is
  // measured.
  auto tokenizer = hemlat::tok::Tokenizer::from_file(g_definition);
  if (!tokenizer) {
    state.SkipWithError(("tokenizer load: " + tokenizer.error().joined()).c_str());
    return;
  }
  const auto texts = load_corpus();
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::size_t tokens = 0;
  // tokens sums over every iteration; kIsRate later divides it by the elapsed time to give tokens
  // per second.
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto encoding = tokenizer->encode(text, true);
      if (!encoding) {
        state.SkipWithError(("encode: " + encoding.error().joined()).c_str());
        return;
      }
      tokens += encoding->ids.size();
      // Keeps the encoding from being optimised away as unused.
      benchmark::DoNotOptimize(encoding->ids.data());
    }
  }
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  // bytes is one pass over the corpus, so it is multiplied by the number of passes.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.SetLabel(std::to_string(texts.size()) + " texts");
}
// MinTime(2.0) keeps it running for at least two seconds.
BENCHMARK(BM_EncodeCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Quotes a path for the shell.
std::string shell_quoted(const std::string& s) {
  // Wraps in single quotes and turns each ' into '\'' (close, escaped quote, reopen): it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void run_reference() {
  const fs::path tools = fs::path(HEMLAT_SOURCE_DIR) / "tools" / "tokenizer";
  if (!fs::exists(tools / "node_modules" / "@anush008" / "tokenizers")) {
    std::cout << "reference library not installed (run scripts/bootstrap): no reference figure\n";
    return;
  }
  // The child writes to the same stdout, so buffered output is flushed first to keep the two
  // figures in order.
  std::cout << std::flush;
  const std::string command = "node " + shell_quoted((tools / "bench_reference.js").string()) + " " +
                              shell_quoted(g_definition.string());
  // A failing script, or a missing node, only prints this; main still returns 0.
  if (std::system(command.c_str()) != 0) std::cout << "the reference benchmark failed\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool reference = true;
  std::vector<char*> rest;
  // Starting at 0 keeps argv[0] in rest, which benchmark::Initialize takes as the program name;
  // our own flags are dropped so the library does not reject them.
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kFlag = "--definition=";
    std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      g_definition = fs::path(arg.substr(kFlag.size()));
    } else if (arg == "--no-reference") {
      reference = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  // Initialize removes the flags it knows and lowers n; anything left over is reported and exits
  // with 1.
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after Shutdown, so the reference figure prints below ours.
  if (reference) run_reference();
  return 0;
}
