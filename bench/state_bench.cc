// The cost of one local decision on a large state: its wall time and the gateway's memory growth.
//
// usage: hemlat-state-bench HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON NUBO_TOKENIZER_JSON [ROWS]
//   (bench/run_state_bench builds everything and passes the generated test models, the small
//   tokenizer fixture for pell and dorra and the Qwen3 tokenizer for nubo)
// ROWS picks rows by number (default 12345678); each row starts its own `HEMLAT_BINARY serve` on
// a free loopback port with a model cache laid out from the arguments, loads nubo first for the
// nubo rows (POST /v1/preload), takes the resident size then as idle and sends one decision:
//   1  pell, 1 MB body, a state nested 127 deep (objects around an array of digits)
//   2  pell, 8 MiB body, the same shape
//   3  pell, 8 MiB body, a flat array of the integers from 0
//   4  dorra, 8 MiB body, a flat array of short strings
//   5  nubo, 8 MiB body, a state nested 127 deep
//   6  nubo, 1 MiB state (a flat array of short strings), 1,000 questions
//   7  nubo, 1 MiB state, 2,000 questions
//   8  nubo, 4 MiB state, 40,000 questions (a 6 MiB body)
// pell and dorra answer their one choice question; nubo refuses each request, since every prompt
// shows the whole state and passes its 512 tokens. One line per row: the body size, the wall time
// from the request sent to the reply read, the reply's status and first bytes, the gateway's peak
// resident size above idle, the bounds, PASS or FAIL, and the machine's one-minute load average
// before and after. Bounds: a right reply within 5 s (nubo with 40,000 questions: 10 s); at 8 MiB,
// a peak of at most 36 x the body + 128 MiB above idle. A reply is awaited for 300 s at most, and a
// gateway whose resident size passes 10 GiB is killed; either is a FAIL. Exits 0 when every row
// run passed, 1 when one failed, 2 when a gateway could not be started or nubo not loaded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "gateway_process.h"
#include "gateway_requests.h"
#include "process_stats.h"
#include "state_requests.h"

namespace {

using namespace hemlat::bench;
using namespace std::chrono_literals;

constexpr double kKillAboveMib = 10 * 1024;
constexpr auto kReplyLimit = 300s;
constexpr auto kPreloadLimit = 120s;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kDeep = 127;

enum class Result { pass = 0, fail = 1, no_gateway = 2 };

std::string single_question_decision(std::string_view model, std::size_t body_size, int depth,
                                     Filler filler) {
  const std::string questions = intent_question();
  return state_decision(model, questions,
                        filled_state(state_size_for_body(body_size, model, questions), depth, filler));
}

std::string many_question_decision(std::size_t state_size, std::size_t questions) {
  return state_decision("nubo", numbered_questions(questions),
                        filled_state(state_size, 1, Filler::short_strings));
}

struct Row {
  std::string_view what;
  std::string_view model;
  std::string (*body)();
  bool (*right)(const Outcome&);
  std::string_view expected;
  std::chrono::seconds reply_bound;
};

constexpr std::string_view kAnswers = "the answer";
constexpr std::string_view kRefusal = "the 512-token refusal";

const Row kRows[] = {
    {"pell, 1 MB body, a state nested 127 deep", "pell",
     [] { return single_question_decision("pell", 1'000'000, kDeep, Filler::digits); }, answered_intent,
     kAnswers, 5s},
    {"pell, 8 MiB body, a state nested 127 deep", "pell",
     [] { return single_question_decision("pell", kLargeBody, kDeep, Filler::digits); }, answered_intent,
     kAnswers, 5s},
    {"pell, 8 MiB flat array of numbers", "pell",
     [] { return single_question_decision("pell", kLargeBody, 1, Filler::counting); }, answered_intent,
     kAnswers, 5s},
    {"dorra, 8 MiB array of short strings", "dorra",
     [] { return single_question_decision("dorra", kLargeBody, 1, Filler::short_strings); }, answered_intent,
     kAnswers, 5s},
    {"nubo, 8 MiB state nested 127 deep", "nubo",
     [] { return single_question_decision("nubo", kLargeBody, kDeep, Filler::digits); },
     refused_past_prompt_limit, kRefusal, 5s},
    {"nubo, 1 MiB state, 1,000 questions", "nubo", [] { return many_question_decision(kMiB, 1000); },
     refused_past_prompt_limit, kRefusal, 5s},
    {"nubo, 1 MiB state, 2,000 questions", "nubo", [] { return many_question_decision(kMiB, 2000); },
     refused_past_prompt_limit, kRefusal, 5s},
    {"nubo, 4 MiB state, 40,000 questions", "nubo", [] { return many_question_decision(4 * kMiB, 40000); },
     refused_past_prompt_limit, kRefusal, 10s},
};

struct Setup {
  std::string binary;
  const ModelCache& cache;
};

// The first bytes of a reply, on one line.
std::string first_bytes(const std::string& body) {
  constexpr std::size_t kShown = 136;
  std::string shown = body.substr(0, kShown);
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return body.size() > kShown ? shown + "..." : shown;
}

// How a row's request ended: the reply, or why there was none.
std::string ending(const Outcome& o, const MemoryWatch& watch) {
  char text[160];
  if (watch.killed()) {
    std::snprintf(text, sizeof text, "killed at %.1f GiB after %.1f s",
                  (watch.idle_mib() + watch.peak_above_idle_mib()) / 1024, o.ms / 1000);
  } else if (o.failure == "no reply within the deadline") {
    std::snprintf(text, sizeof text, "no reply within %.0f s", o.ms / 1000);
  } else if (!o.replied()) {
    std::snprintf(text, sizeof text, "no reply after %.1f s (%s)", o.ms / 1000, o.failure.c_str());
  } else {
    std::snprintf(text, sizeof text, "%u in %.2f s", o.status, o.ms / 1000);
    return text + std::string(", ") + first_bytes(o.body);
  }
  return text;
}

Result run_row(const Setup& setup, int number, const Row& row) {
  const std::string body = row.body();
  const std::uint16_t port = free_port();
  Gateway gateway(setup.binary, setup.cache.root(), port);
  if (!gateway.started()) {
    std::printf("(%d) %s: the gateway did not start | FAIL\n", number, std::string(row.what).c_str());
    return Result::no_gateway;
  }
  if (row.model == "nubo") {
    const std::string models = R"({"models":["nubo"]})";
    const Outcome preload = exchange_within(port, request_head("POST", "/v1/preload", models.size(), true),
                                            models, kPreloadLimit);
    if (preload.status != 200) {
      std::printf("(%d) %s: nubo did not load (%s) | FAIL\n", number, std::string(row.what).c_str(),
                  preload.replied() ? first_bytes(preload.body).c_str() : preload.failure.c_str());
      return Result::no_gateway;
    }
  }
  MemoryWatch watch(gateway.pid(), kKillAboveMib);
  watch.start();
  const double load_before = load_average();
  const Outcome outcome =
      exchange_within(port, request_head("POST", "/v1/lumaro", body.size(), true), body, kReplyLimit);
  const double peak = watch.peak_above_idle_mib();
  const double load_after = load_average();

  const bool large = body.size() == kLargeBody;
  const double memory_bound = 36.0 * static_cast<double>(body.size()) / kMiB + 128;
  const bool right = !watch.killed() && row.right(outcome);
  const bool in_time = outcome.ms <= static_cast<double>(std::chrono::milliseconds(row.reply_bound).count());
  const bool pass = right && in_time && (!large || peak <= memory_bound);
  std::printf("(%d) %s, %zu bytes: %s%s; peak RSS above idle %.0f MiB (idle %.0f MiB)", number,
              std::string(row.what).c_str(), body.size(), ending(outcome, watch).c_str(),
              right || watch.killed() || !outcome.replied() ? "" : " (WRONG)", peak, watch.idle_mib());
  std::printf(" | bound: %s within %lld s", std::string(row.expected).c_str(),
              static_cast<long long>(row.reply_bound.count()));
  if (large) std::printf(", RSS <= %.0f MiB above idle", memory_bound);
  std::printf(" | %s | load %.2f -> %.2f\n", pass ? "PASS" : "FAIL", load_before, load_after);
  return pass ? Result::pass : Result::fail;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON NUBO_TOKENIZER_JSON [ROWS]\n",
                 argv[0]);
    return 2;
  }
  const std::string_view rows = argc > 5 ? argv[5] : "12345678";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ModelCache cache(argv[2], argv[3]);
  cache.add_nubo(fs::path(argv[2]) / "nubo.onnx", argv[4]);
  const Setup setup{argv[1], cache};
  std::printf(
      "%u processors; load average (1 min) %.2f; a gateway past %.0f GiB is killed, a reply awaited %lld s\n",
      std::thread::hardware_concurrency(), load_average(), kKillAboveMib / 1024,
      static_cast<long long>(kReplyLimit.count()));
  Result worst = Result::pass;
  for (int number = 1; number <= static_cast<int>(std::size(kRows)); ++number) {
    if (rows.find(static_cast<char>('0' + number)) == std::string_view::npos) continue;
    worst = std::max(worst, run_row(setup, number, kRows[number - 1]));
  }
  return static_cast<int>(worst);
}
