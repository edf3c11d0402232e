// The gateway's large-body and descriptor figures, tried from outside against their bounds.
//
// usage: hemlat-outside-checks HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON [CHECKS]
//   (bench/run_outside_checks builds everything and passes the generated test models)
// CHECKS picks some of the checks by letter (default "abcdef"). Each check starts its own
// `HEMLAT_BINARY serve` on a free loopback port with its default settings and a model cache laid
// out from MODELS_DIR and TOKENIZER_JSON, and prints one line: the figures, the bound, PASS or
// FAIL, and the machine's one-minute load average.
//   a  /healthz p50, p99 and max while 48 clients post 8 MiB array-state bodies (refused for
//      their missing "questions") in a loop for 10 s; bound: p99 <= 50 ms, max <= 250 ms.
//   b  200 such bodies and 16 valid 8 MiB array-state pell decisions at once (see burst.h);
//      bound: peak RSS growth <= 2.5 GiB, every reply right, a small dorra decision sent
//      meanwhile answered within 2 s, /healthz answered throughout.
//   c  100 clients stalled halfway through a declared 8 MiB body, then a small pell and a small
//      dorra decision; bound: both answered within 2 s.
//   d  the gateway started with a soft descriptor limit of 1024 (hard limit as it is), 1,500 idle
//      clients, then /healthz and a small pell decision; bound: both answered.
//   e  three rounds of large parses (see parse_rounds.h): 8 bodies of 2 MiB and 3 of 8 MiB refused
//      after their parse and a 2 MiB pell decision at once; bound: every reply right and the
//      resident size 3 s after each round <= 256 MiB above idle.
//   f  an 8 MiB body of rows of numbers with an error at its end, refused as invalid JSON, three
//      times one after another; bound: peak RSS growth <= 38 times the body, every reply right.
// Every wait for a reply is bounded (30 s; the burst's replies 300 s, a round's 120 s) and reported
// as "no reply"; a gateway whose resident size passes 10 GiB is killed and the check fails. Exits 0
// when every check run passed, 1 when one failed, 2 when a gateway could not be started.
#include <sys/resource.h>

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "burst.h"
#include "gateway_process.h"
#include "gateway_requests.h"
#include "held_connections.h"
#include "parse_rounds.h"
#include "process_stats.h"

namespace {

using namespace hemlat::bench;
using namespace std::chrono_literals;

constexpr double kKillAboveMib = 10 * 1024;
constexpr std::chrono::milliseconds kSmallDecisionBound = 2s;

struct Setup {
  std::string binary;
  const ModelCache& cache;
};

// How a check ended; the worst of them is the exit status.
enum class Result { pass = 0, fail = 1, no_gateway = 2 };

const char* verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

std::string latency_text(const Outcome& o) {
  if (!o.replied()) return "no reply (" + o.failure + ")";
  char text[64];
  std::snprintf(text, sizeof text, "%u in %.0f ms", o.status, o.ms);
  return text;
}

struct PostCounts {
  int started = 0;
  int right = 0;  // refused for the missing questions, as they should be
  int wrong = 0;  // any other reply, or none
};

// Posts `body` (refused for its missing questions) on fresh connections back to back until
// `end`, counting the posts and their replies.
asio::awaitable<void> post_until(std::uint16_t port, const std::string& head, const std::string& body,
                                 Clock::time_point end, PostCounts& counts) {
  while (Clock::now() < end) {
    ++counts.started;
    const Outcome outcome = co_await exchange_once(port, head, body, Clock::now() + kNoReplyAfter);
    ++(refused_for_missing_questions(outcome) ? counts.right : counts.wrong);
  }
}

Result health_while_posting(const Setup& setup) {
  constexpr int kClients = 48;
  constexpr auto kLength = 10s;
  const std::uint16_t port = free_port();
  Gateway gateway(setup.binary, setup.cache.root(), port);
  if (!gateway.started()) return Result::no_gateway;
  MemoryWatch watch(gateway.pid(), kKillAboveMib);
  watch.start();
  HealthFigures idle;
  {
    HealthPoller poller(port);
    std::this_thread::sleep_for(1s);
    idle = poller.stop();
  }
  const std::string body = array_state_body(kLargeBody);
  const std::string head = request_head("POST", "/v1/lumaro", kLargeBody, true);
  PostCounts counts;
  const double load_before = load_average();
  HealthPoller poller(port);
  {
    asio::io_context io;
    const Clock::time_point end = Clock::now() + kLength;
    for (int c = 0; c < kClients; ++c) asio::co_spawn(io, post_until(port, head, body, end, counts), asio::detached);
    // Exchanges still in flight at the end are given up (their connections closed).
    io.run_until(end);
  }
  const HealthFigures busy = poller.stop();
  const int in_flight = counts.started - counts.right - counts.wrong;
  const bool pass =
      !watch.killed() && busy.unanswered == 0 && busy.answered > 0 && busy.p99_ms <= 50 && busy.max_ms <= 250;
  std::printf("(a) /healthz while %d clients post 8 MiB array-state bodies for %d s: ", kClients,
              static_cast<int>(kLength.count()));
  std::printf("%s (idle: %s); ", describe(busy).c_str(), describe(idle).c_str());
  std::printf("bodies posted %d: answered right %d, wrong or unanswered %d, in flight at the end %d; ",
              counts.started, counts.right, counts.wrong, in_flight);
  std::printf("peak RSS above idle %.0f MiB%s | bound: p99 <= 50 ms, max <= 250 ms | %s | load %.2f -> %.2f\n",
              watch.peak_above_idle_mib(), watch.killed() ? " (KILLED past 10 GiB)" : "", verdict(pass), load_before,
              load_average());
  return pass ? Result::pass : Result::fail;
}

Result burst_at_once(const Setup& setup) {
  const std::uint16_t port = free_port();
  Gateway gateway(setup.binary, setup.cache.root(), port);
  if (!gateway.started()) return Result::no_gateway;
  const BurstSettings settings;
  const BurstFigures f = run_burst(port, gateway.pid(), settings);
  const bool memory = !f.killed && f.peak_above_idle_mib <= 2.5 * 1024;
  const bool dorra = f.dorra_right && f.dorra.ms <= static_cast<double>(kSmallDecisionBound.count());
  const bool health = f.health.unanswered == 0 && f.health.answered > 0;
  const bool pass = memory && f.every_reply_right(settings) && dorra && health;
  std::printf("(b) %d refused + %d valid 8 MiB array-state pell decisions at once: ", settings.refused,
              settings.valid);
  std::printf("peak RSS above idle %.0f MiB%s; ", f.peak_above_idle_mib, f.killed ? " (KILLED past 10 GiB)" : "");
  std::printf("replies right: refused %d/%d (last at %.1f s), pell %d/%d (last at %.1f s), dorra %s", f.refused_right,
              settings.refused, f.last_refused_s, f.valid_right, settings.valid, f.last_valid_s,
              f.dorra_right ? "yes" : "no");
  if (!f.first_wrong.empty()) std::printf(" (first wrong: %s)", f.first_wrong.c_str());
  std::printf("; small dorra decision %s; /healthz %s", latency_text(f.dorra).c_str(), describe(f.health).c_str());
  std::printf(" | bound: RSS <= 2560 MiB, every reply right, dorra <= 2000 ms, /healthz answered throughout | %s"
              " | load %.2f -> %.2f\n",
              verdict(pass), f.load_before, f.load_after);
  return pass ? Result::pass : Result::fail;
}

// A small pell and a small dorra decision sent at the same time, each on its own connection.
std::pair<Outcome, Outcome> small_decisions(std::uint16_t port) {
  const std::string pell = small_decision("pell");
  const std::string dorra = small_decision("dorra");
  const std::string pell_head = request_head("POST", "/v1/lumaro", pell.size(), true);
  const std::string dorra_head = request_head("POST", "/v1/lumaro", dorra.size(), true);
  auto pell_outcome = std::async(std::launch::async, [&] { return exchange_within(port, pell_head, pell); });
  auto dorra_outcome = std::async(std::launch::async, [&] { return exchange_within(port, dorra_head, dorra); });
  return {pell_outcome.get(), dorra_outcome.get()};
}

Result stalled_bodies(const Setup& setup) {
  constexpr int kStalled = 100;
  const std::uint16_t port = free_port();
  Gateway gateway(setup.binary, setup.cache.root(), port);
  if (!gateway.started()) return Result::no_gateway;
  MemoryWatch watch(gateway.pid(), kKillAboveMib);
  watch.start();
  const double load_before = load_average();
  const std::string head = request_head("POST", "/v1/lumaro", kLargeBody, false);
  const std::string half = array_state_body(kLargeBody).substr(0, kLargeBody / 2);
  HeldConnections stalled(port, kStalled, head, half, 10s);
  stalled.wait_until_settled(10s);
  const auto [pell, dorra] = small_decisions(port);
  const bool pell_right = answered_noul(pell, "pell-1.0.0");
  const bool dorra_right = answered_noul(dorra, "dorra-1.0.0");
  const double bound = static_cast<double>(kSmallDecisionBound.count());
  const bool pass = !watch.killed() && pell_right && dorra_right && pell.ms <= bound && dorra.ms <= bound;
  std::printf("(c) %d clients stalled halfway through a declared 8 MiB body (%d connected, %d sent their half): ",
              kStalled, stalled.connected(), stalled.sent());
  std::printf("small pell decision %s%s, small dorra decision %s%s", latency_text(pell).c_str(),
              pell_right ? "" : " (wrong)", latency_text(dorra).c_str(), dorra_right ? "" : " (wrong)");
  std::printf(" | bound: both answered within 2000 ms | %s | load %.2f -> %.2f\n", verdict(pass), load_before,
              load_average());
  return pass ? Result::pass : Result::fail;
}

Result idle_clients_past_soft_limit(const Setup& setup) {
  constexpr int kIdle = 1500;
  constexpr rlim_t kSoftLimit = 1024;
  const std::uint16_t port = free_port();
  Gateway gateway(setup.binary, setup.cache.root(), port, {}, GatewayOptions{kSoftLimit});
  if (!gateway.started()) return Result::no_gateway;
  const double load_before = load_average();
  HeldConnections idle(port, kIdle, {}, {}, 10s);
  idle.wait_until_settled(15s);
  std::this_thread::sleep_for(1s);  // lets the gateway take in the last of them
  const std::string health_head = request_head("GET", "/healthz", 0, true);
  const std::string pell = small_decision("pell");
  const std::string pell_head = request_head("POST", "/v1/lumaro", pell.size(), true);
  auto health_outcome = std::async(std::launch::async, [&] { return exchange_within(port, health_head, {}); });
  auto pell_outcome = std::async(std::launch::async, [&] { return exchange_within(port, pell_head, pell); });
  const Outcome health = health_outcome.get();
  const Outcome decision = pell_outcome.get();
  const bool pass = health.status == 200 && answered_noul(decision, "pell-1.0.0");
  std::printf("(d) soft descriptor limit %llu, %d idle clients (%d connected): ",
              static_cast<unsigned long long>(kSoftLimit), kIdle, idle.connected());
  std::printf("/healthz %s, small pell decision %s%s", latency_text(health).c_str(), latency_text(decision).c_str(),
              decision.replied() && !answered_noul(decision, "pell-1.0.0") ? " (wrong)" : "");
  std::printf(" | bound: both answered | %s | load %.2f -> %.2f\n", verdict(pass), load_before, load_average());
  return pass ? Result::pass : Result::fail;
}

Result parse_rounds(const Setup& setup) {
  constexpr double kBoundMib = 256;
  const std::uint16_t port = free_port();
  Gateway gateway(setup.binary, setup.cache.root(), port);
  if (!gateway.started()) return Result::no_gateway;
  const ParseRoundSettings settings;
  const ParseRoundFigures f = run_parse_rounds(port, gateway.pid(), settings);
  bool settled = f.settled_mib.size() == static_cast<std::size_t>(settings.rounds);
  for (const double mib : f.settled_mib) settled = settled && mib <= kBoundMib;
  const bool pass = !f.killed && settled && f.wrong == 0;
  std::printf("(e) %d rounds of %d x 2 MiB + %d x 8 MiB bodies refused after their parse and %d x 2 MiB pell "
              "decision at once (idle %.0f MiB): RSS above idle %d s after each round",
              settings.rounds, settings.small_bodies, settings.large_bodies, settings.decisions, f.idle_mib,
              static_cast<int>(settings.settle.count()));
  for (const double mib : f.settled_mib) std::printf(" %.0f", mib);
  std::printf(" MiB (peaks");
  for (const double mib : f.peak_mib) std::printf(" %.0f", mib);
  std::printf(" MiB; wall");
  for (const double s : f.wall_s) std::printf(" %.1f", s);
  std::printf(" s; gateway CPU");
  for (const double s : f.cpu_s) std::printf(" %.1f", s);
  std::printf(" s); replies right %d, wrong or unanswered %d%s", f.right, f.wrong,
              f.killed ? " (KILLED past 10 GiB)" : "");
  if (!f.first_wrong.empty()) std::printf(" (first wrong: %s)", f.first_wrong.c_str());
  std::printf(" | bound: each <= %.0f MiB, every reply right | %s | load %.2f -> %.2f\n", kBoundMib, verdict(pass),
              f.load_before, f.load_after);
  return pass ? Result::pass : Result::fail;
}

Result invalid_large_body(const Setup& setup) {
  constexpr int kTimes = 3;
  constexpr double kBoundMib = 38.0 * static_cast<double>(kLargeBody) / (1024 * 1024);
  const std::uint16_t port = free_port();
  Gateway gateway(setup.binary, setup.cache.root(), port);
  if (!gateway.started()) return Result::no_gateway;
  MemoryWatch watch(gateway.pid(), kKillAboveMib);
  const double load_before = load_average();
  const std::string body = broken_rows_body(kLargeBody);
  const std::string head = request_head("POST", "/v1/lumaro", body.size(), true);
  double peak = 0;
  int right = 0;
  std::string first_wrong;
  for (int i = 0; i < kTimes && !watch.killed(); ++i) {
    watch.start();
    const Outcome outcome = exchange_within(port, head, body);
    peak = std::max(peak, watch.peak_above_idle_mib());
    if (refused_as_invalid_json(outcome)) {
      ++right;
    } else if (first_wrong.empty()) {
      first_wrong = shortened(outcome);
    }
  }
  const bool pass = !watch.killed() && right == kTimes && peak <= kBoundMib;
  std::printf("(f) an 8 MiB body of rows of numbers with an error at its end, %d times one after another: "
              "peak RSS above idle %.0f MiB (%.1f bytes per body byte)%s; refused as invalid JSON %d/%d",
              kTimes, peak, peak / (static_cast<double>(kLargeBody) / (1024 * 1024)),
              watch.killed() ? " (KILLED past 10 GiB)" : "", right, kTimes);
  if (!first_wrong.empty()) std::printf(" (first wrong: %s)", first_wrong.c_str());
  std::printf(" | bound: RSS <= %.0f MiB (38 x the body), every reply right | %s | load %.2f -> %.2f\n", kBoundMib,
              verdict(pass), load_before, load_average());
  return pass ? Result::pass : Result::fail;
}

// The clients of check d need more descriptors than a soft limit of 1024 gives.
void raise_own_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON [CHECKS]\n", argv[0]);
    return 2;
  }
  const std::string_view checks = argc > 4 ? argv[4] : "abcdef";
  raise_own_descriptor_limit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ModelCache cache(argv[2], argv[3]);
  const Setup setup{argv[1], cache};
  std::printf("%u processors; load average (1 min) %.2f\n", std::thread::hardware_concurrency(), load_average());
  const std::pair<char, Result (*)(const Setup&)> table[] = {
      {'a', health_while_posting}, {'b', burst_at_once}, {'c', stalled_bodies}, {'d', idle_clients_past_soft_limit},
      {'e', parse_rounds},         {'f', invalid_large_body}};
  Result worst = Result::pass;
  for (const auto& [letter, check] : table) {
    if (checks.find(letter) == std::string_view::npos) continue;
    const Result result = check(setup);
    if (result == Result::no_gateway) std::printf("(%c) the gateway did not start | FAIL\n", letter);
    worst = std::max(worst, result);
  }
  return static_cast<int>(worst);
}
