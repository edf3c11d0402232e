// What it costs the gateway to take in request bodies.
//
// usage: hemlat-body-bench HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON [ROUNDS [SECONDS]]
//   (bench/run_body_bench builds everything and passes the generated test models)
// It starts `HEMLAT_BINARY serve` on 127.0.0.1 with a model cache laid out from MODELS_DIR and
// TOKENIZER_JSON, then
// - sends ROUNDS (default 20) decisions with a body of exactly 8 MiB ("{}" and blanks, so the
//   route refuses it at once for its missing "state"), one at a time on fresh connections, and
//   prints the median and mean wall time of an exchange and the gateway's CPU time per body;
// - likewise ROUNDS bodies of 8 MiB holding one JSON string as the state ({"state":"xxx…"}) and
//   min(ROUNDS, 5) bodies of 8 MiB whose state is an array of empty arrays ({"state":[[],…]}),
//   both refused after the parse for their missing "questions" (after one warm-up each), and
//   one pell decision on an 8 MiB array state: wall and gateway CPU time per body, and the
//   gateway's peak resident size above its size before the body;
// - sends local pell decisions with 1 KiB bodies from four keep-alive clients for SECONDS
//   (default 3) and prints the requests per second and the gateway's CPU time per request;
// - sends a burst (see burst.h) to a gateway of its own, started afresh: 200 array-state bodies
//   without questions and 16 array-state pell decisions at once, a small dorra decision meanwhile, /healthz polled throughout, and
//   prints the gateway's peak resident size above idle, whether every reply was right, the dorra
//   decision's latency and the longest /healthz wait. The pell decisions run one after another,
//   seconds each; the burst takes minutes when the machine is loaded.
// The gateway's CPU time is the sum over its threads of the time they ran
// (/proc/PID/task/*/schedstat), read before and after each body or phase. Each figure of the
// newer phases comes with the machine's one-minute load average. Every wait for a reply is
// bounded (30 s; the pell decision's 120 s, the burst's 300 s); the gateway is killed if its resident size passes 10 GiB.
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burst.h"
#include "gateway_process.h"
#include "gateway_requests.h"
#include "process_stats.h"

namespace {

using namespace hemlat::bench;

constexpr std::size_t kSmallBody = 1024;
constexpr int kClients = 4;
constexpr int kArrayRounds = 5;
constexpr double kKillAboveMib = 10 * 1024;
// How long the pell decision on an 8 MiB state is awaited: seconds on a quiet machine.
constexpr auto kPellDecisionLimit = std::chrono::seconds(120);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Sends the decision `head` + `body` back to back on a keep-alive connection until `end`,
// counting the 200 replies and the others (after which it connects again).
asio::awaitable<void> decide_until(std::uint16_t port, const std::string& head, const std::string& body,
                                   Clock::time_point end, std::atomic<std::size_t>& answered,
                                   std::atomic<std::size_t>& failed) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::beast::flat_buffer buffer;
  while (Clock::now() < end) {
    if (!socket.is_open()) {
      buffer.clear();
      if (co_await connect_by(socket, port, Clock::now() + kNoReplyAfter)) {
        ++failed;
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    const Outcome outcome = co_await exchange_on(socket, buffer, head, body, Clock::now() + kNoReplyAfter);
    if (outcome.status == 200) {
      ++answered;
    } else {
      ++failed;
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
}

// A local pell decision padded with a member the route ignores to `size` bytes.
std::string padded_pell_decision(std::size_t size) {
  const std::string head =
      R"({"model": "pell", "state": "on", "questions": {"on": {"instructions": "Is it on"}}, "note": ")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct BodyFigures {
  std::vector<double> wall_ms, cpu_ms, peak_mib;
  double load = 0;  // the one-minute load average after the last body
};

// Sends `body` `rounds` times (after `warm_up` more), one at a time on fresh connections, and
// measures each exchange; a reply is awaited for `limit`. Fails (with a line on stderr) when a reply is not what `right`
// expects or the gateway was killed for its size.
std::optional<BodyFigures> send_one_at_a_time(std::uint16_t port, pid_t pid, const std::string& body,
                                              int rounds, int warm_up,
                                              const std::function<bool(const Outcome&)>& right,
                                              MemoryWatch& watch, Clock::duration limit = kNoReplyAfter) {
  const std::string head = request_head("POST", "/v1/lumaro", body.size(), true);
  BodyFigures figures;
  for (int i = 0; i < warm_up + rounds; ++i) {
    watch.start();
    const double cpu_before = cpu_ms(pid);
    const Outcome outcome = exchange_within(port, head, body, limit);
    const double cpu = cpu_ms(pid) - cpu_before;
    if (watch.killed()) {
      std::fprintf(stderr, "the gateway passed %.0f MiB and was killed\n", watch.kill_above_mib());
      return std::nullopt;
    }
    if (!right(outcome)) {
      std::fprintf(stderr, "an 8 MiB body got %s\n",
                   outcome.replied()
                       ? ("status " + std::to_string(outcome.status) + " " + outcome.body).c_str()
                       : outcome.failure.c_str());
      return std::nullopt;
    }
    if (i < warm_up) continue;
    figures.wall_ms.push_back(outcome.ms);
    figures.cpu_ms.push_back(cpu);
    figures.peak_mib.push_back(watch.peak_above_idle_mib());
  }
  figures.load = load_average();
  return figures;
}

void print_burst(const BurstSettings& settings, const BurstFigures& f) {
  std::printf("burst: %d bodies without questions and %d pell decisions at once, 8 MiB array state each;\n"
              "       a small dorra decision meanwhile, /healthz polled throughout\n",
              settings.refused, settings.valid);
  std::printf("  peak RSS above idle  %10.0f MiB (idle %.0f MiB)%s\n", f.peak_above_idle_mib, f.idle_mib,
              f.killed ? ", KILLED for passing 10 GiB" : "");
  std::printf("  replies right        refused %d/%d (%d unanswered, last at %.1f s), ", f.refused_right,
              settings.refused, f.refused_unanswered, f.last_refused_s);
  std::printf("pell %d/%d (%d unanswered, last at %.1f s), dorra %s\n", f.valid_right, settings.valid,
              f.valid_unanswered, f.last_valid_s, f.dorra_right ? "yes" : "no");
  if (!f.first_wrong.empty()) std::printf("  first wrong reply    %s\n", f.first_wrong.c_str());
  std::printf("  small dorra decision %10.0f ms%s\n", f.dorra.ms, f.dorra.replied() ? "" : " (no reply)");
  std::printf("  /healthz             %s\n", describe(f.health).c_str());
  std::printf("  load average         %.2f before, %.2f after\n", f.load_before, f.load_after);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HEMLAT_BINARY MODELS_DIR TOKENIZER_JSON [ROUNDS [SECONDS]]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
  const std::chrono::seconds length(argc > 5 ? std::atoi(argv[5]) : 3);

  ModelCache cache(argv[2], argv[3]);
  std::printf("load average (1 min) at start: %.2f\n", load_average());
  {
    const std::uint16_t port = free_port();
    Gateway gateway(argv[1], cache.root(), port);
    if (!gateway.started()) {
      std::fprintf(stderr, "the gateway did not start\n");
      return 1;
    }
    MemoryWatch watch(gateway.pid(), kKillAboveMib);

    std::string big(kLargeBody, ' ');
    big[0] = '{';
    big[1] = '}';
    const auto blank = send_one_at_a_time(
        port, gateway.pid(), big, rounds, 1, [](const Outcome& o) { return o.status == 400; }, watch);
    if (!blank) return 1;
    std::printf("%-28s %12s %12s %14s %14s\n", "", "wall p50 ms", "wall mean ms", "gw CPU p50 ms", "gw CPU mean ms");
    std::printf("%-28s %12.2f %12.2f %14.2f %14.2f\n", "one 8 MiB body (x rounds)", median(blank->wall_ms),
                mean(blank->wall_ms), median(blank->cpu_ms), mean(blank->cpu_ms));

    const auto one_string = send_one_at_a_time(port, gateway.pid(), one_string_state_body(kLargeBody), rounds, 1,
                                               refused_for_missing_questions, watch);
    if (!one_string) return 1;
    const auto array = send_one_at_a_time(port, gateway.pid(), array_state_body(kLargeBody),
                                          std::min(rounds, kArrayRounds), 1, refused_for_missing_questions, watch);
    if (!array) return 1;
    const auto pell = send_one_at_a_time(
        port, gateway.pid(), array_state_body(kLargeBody, noul_decision_members("pell")), 1, 0,
        [](const Outcome& o) { return answered_noul(o, "pell-1.0.0"); }, watch, kPellDecisionLimit);
    if (!pell) return 1;
    std::printf("%-28s %12s %14s %14s %12s %12s %6s\n", "8 MiB state", "wall p50 ms", "gw CPU p50 ms",
                "gw CPU mean ms", "peak p50 MiB", "peak max MiB", "load");
    const std::pair<const char*, const BodyFigures*> rows[] = {{"one string, refused", &*one_string},
                                                               {"array, refused", &*array},
                                                               {"array, pell decision", &*pell}};
    for (const auto& [name, figures] : rows) {
      char label[64];
      std::snprintf(label, sizeof label, "%s (x%zu)", name, figures->wall_ms.size());
      std::printf("%-28s %12.2f %14.2f %14.2f %12.1f %12.1f %6.2f\n", label, median(figures->wall_ms),
                  median(figures->cpu_ms), mean(figures->cpu_ms), median(figures->peak_mib),
                  largest(figures->peak_mib), figures->load);
    }
    std::printf("(refused: no \"questions\"; array: of empty arrays; peak: resident size above the size before the "
                "body, the kernel's high-water mark %s)\n",
                reset_peak(gateway.pid()) ? "reset before each body" : "could not be reset: sampled every 5 ms");

    const std::string small_body = padded_pell_decision(kSmallBody);
    const std::string small_head = request_head("POST", "/v1/lumaro", small_body.size(), false);
    std::atomic<std::size_t> answered = 0, failed = 0;
    const double cpu_before = cpu_ms(gateway.pid());
    const Clock::time_point end = Clock::now() + length;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        asio::io_context client_io;
        asio::co_spawn(client_io, decide_until(port, small_head, small_body, end, answered, failed), asio::detached);
        client_io.run();
      });
    }
    for (auto& t : clients) t.join();
    const double cpu = cpu_ms(gateway.pid()) - cpu_before;
    std::printf("%-28s %12s %14s %8s\n", "", "requests/s", "gw CPU/req ms", "failed");
    std::printf("1 KiB decisions, %d clients %12.0f %14.3f %8zu\n", kClients,
                static_cast<double>(answered) / static_cast<double>(length.count()),
                answered == 0 ? 0.0 : cpu / static_cast<double>(answered), failed.load());
  }

  // The burst gets a gateway of its own, so that its growth counts from a fresh process.
  const std::uint16_t port = free_port();
  Gateway gateway(argv[1], cache.root(), port);
  if (!gateway.started()) {
    std::fprintf(stderr, "the gateway did not start\n");
    return 1;
  }
  const BurstSettings settings;
  const BurstFigures burst = run_burst(port, gateway.pid(), settings);
  print_burst(settings, burst);
  return burst.killed ? 1 : 0;
}
