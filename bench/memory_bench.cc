// Peak memory of model runs, read from the kernel's high-water mark of this process.
//
// usage:
//   hemlat-memory-bench encoder ENCODER.onnx ROWS LENGTH
//       one session run of ROWS x LENGTH tokens on a pair encoder ("input_ids", "attention_mask");
//       prints the peak above the loaded session.
//   hemlat-memory-bench dorra DORRA.onnx TOKENIZER.json [TOKEN_BUDGET]
//       dorra_decide of a choice among 300 options (44,850 rows) in a request of about 15 KB, once
//       with a short state and long option texts and once with a long state and bare option
//       names; prints the peak above the loaded, warmed-up model and what stays resident after.
//   hemlat-memory-bench dorra-options DORRA.onnx TOKENIZER.json OPTIONS
//       dorra_decide of one choice among OPTIONS bare option names (OPTIONS x (OPTIONS - 1) / 2
//       rows) with a short state and the default token budget; prints the peak above the loaded,
//       warmed-up model and the time the call took.
// Every figure is in MB. The high-water mark is reset before each measurement (Linux 4.0 and
// later), so a figure holds only what that call added.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hub/cache.h"
#include "json/value.h"
#include "models/dorra/decide.h"
#include "models/dorra/model.h"
#include "onnx/run_budget.h"
#include "onnx/session.h"

namespace {

namespace fs = std::filesystem;
using namespace hemlat;

// A field of /proc/self/status ("VmRSS", "VmHWM") in MB.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field + ":")) continue;
    std::istringstream value(line.substr(field.size() + 1));
    double kb = 0;
    value >> kb;
    return kb / 1024.0;
  }
  return -1;
}

// Sets the high-water mark back to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int encoder_run(const fs::path& model_path, std::size_t rows, std::size_t length) {
  auto session = load_onnx_session(model_path);
  if (!session) {
    std::cerr << session.error().joined() << "\n";
    return 1;
  }
  std::vector<std::int64_t> ids(rows * length), mask(rows * length, 1);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(1000 + i % 20000);
  const std::int64_t shape[] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(length)};
  reset_peak();
  const double idle = status_mb("VmRSS");
  auto ids_t = int64_tensor(ids, shape);
  auto mask_t = int64_tensor(mask, shape);
  if (!ids_t || !mask_t) return 1;
  const NamedInput inputs[] = {{"input_ids", ids_t->get()}, {"attention_mask", mask_t->get()}};
  auto out = run_session(*session, inputs);
  if (!out) {
    std::cerr << out.error().joined() << "\n";
    return 1;
  }
  std::cout << "rows " << rows << " x length " << length << " = " << rows * length << " tokens: peak "
            << status_mb("VmHWM") - idle << " MB above the loaded session\n";
  return 0;
}

Question choice_of(std::size_t count, bool described) {
  json::Object options;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "option" + std::to_string(i);
    options[name] = described ? json::Value("the reply fits case number " + std::to_string(i) + " best")
                              : json::Value();
  }
  Question q;
  q.name = "pick";
  q.kind = "choice";
  q.instructions = "Which case fits the reply?";
  q.criteria = json::Value(std::move(options));
  return q;
}

std::string prose(std::size_t bytes) {
  const char* words[] = {"the", "customer", "wrote", "again", "about", "a", "late", "delivery", "and", "asked",
                         "for", "refund", "while", "staying", "polite", "but", "firm"};
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s += words[i % 17];
    s += ' ';
  }
  return s;
}

// The dorra model from a model cache made for the call, warmed up by a small decision so that the
// session's first-run set-up is not counted.
std::optional<dorra::DorraModel> load_dorra(const fs::path& model_path, const fs::path& tokenizer_path) {
  char tmpl[] = "/tmp/hemlat-memory-XXXXXX";
  const fs::path cache = ::mkdtemp(tmpl);
  const fs::path repo = cache / "models--Orvinta--dorra-onnx";
  fs::create_directories(repo / "snapshots/bench");
  fs::create_symlink(fs::absolute(model_path), repo / "snapshots/bench/dorra.onnx");
  fs::create_symlink(fs::absolute(tokenizer_path), repo / "snapshots/bench/tokenizer.json");
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs/main") << "bench";
  hub::set_cache_dir_override(cache.string());
  auto model = dorra::dorra_load();
  fs::remove_all(cache);
  if (!model) {
    std::cerr << model.error().report();
    return std::nullopt;
  }
  (void)dorra::dorra_decide(*model, json::Value("warm"), {choice_of(3, false)}, std::nullopt);
  return std::move(*model);
}

int dorra_choice(const fs::path& model_path, const fs::path& tokenizer_path, std::size_t budget) {
  auto model = load_dorra(model_path, tokenizer_path);
  if (!model) return 1;

  std::cout << "dorra_decide, one choice of 300 options (44850 rows), budget " << budget << " tokens per run\n";
  struct Case {
    const char* what;
    std::size_t state_bytes;
    bool described;
  };
  for (const Case& c : {Case{"short state, described options", 1500, true},
                        Case{"long state, bare option names", 12000, false}}) {
    const json::Value state(prose(c.state_bytes));
    const std::vector<Question> questions = {choice_of(300, c.described)};
    reset_peak();
    const double idle = status_mb("VmRSS");
    auto answers = dorra::dorra_decide_within(*model, state, questions, std::nullopt, budget);
    if (!answers) {
      std::cerr << answers.error().display() << "\n";
      return 1;
    }
    const double peak = status_mb("VmHWM") - idle;
    const double kept = status_mb("VmRSS") - idle;
    const auto& choice = std::get<Answer::Choice>(answers->at("pick").value);
    std::cout << "  " << c.what << ": peak " << peak << " MB above idle, " << kept
              << " MB still resident after (answer " << choice.choice << ", confidence " << choice.confidence
              << ")\n";
  }
  return 0;
}

int dorra_options(const fs::path& model_path, const fs::path& tokenizer_path, std::size_t count) {
  auto model = load_dorra(model_path, tokenizer_path);
  if (!model) return 1;
  const json::Value state(prose(200));
  const std::vector<Question> questions = {choice_of(count, false)};
  reset_peak();
  const double idle = status_mb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto answers = dorra::dorra_decide(*model, state, questions, std::nullopt);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!answers) {
    std::cerr << answers.error().display() << "\n";
    return 1;
  }
  const double peak = status_mb("VmHWM") - idle;
  const auto& choice = std::get<Answer::Choice>(answers->at("pick").value);
  std::cout << "dorra_decide, one choice of " << count << " bare options (" << count * (count - 1) / 2
            << " rows), budget " << kRunTokenBudget << " tokens per run: peak " << peak
            << " MB above idle, " << took.count() << " s (answer " << choice.choice << ", confidence "
            << choice.confidence << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "encoder")
    return encoder_run(args[1], std::stoul(args[2]), std::stoul(args[3]));
  if ((args.size() == 3 || args.size() == 4) && args[0] == "dorra")
    return dorra_choice(args[1], args[2], args.size() == 4 ? std::stoul(args[3]) : kRunTokenBudget);
  if (args.size() == 4 && args[0] == "dorra-options") return dorra_options(args[1], args[2], std::stoul(args[3]));
  std::cerr << "usage: hemlat-memory-bench encoder ENCODER.onnx ROWS LENGTH\n"
               "       hemlat-memory-bench dorra DORRA.onnx TOKENIZER.json [TOKEN_BUDGET]\n"
               "       hemlat-memory-bench dorra-options DORRA.onnx TOKENIZER.json OPTIONS\n";
  return 2;
}
