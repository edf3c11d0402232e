/*
 * Runs the rounds declared in parse_rounds.h. The three bodies are built once. Each round then
 * queues its requests, clears the gateway's peak resident mark, and runs every exchange at once on
 * one io_context until each finishes or reaches the round's deadline. Afterwards it reads the
 * peak, the settled size and the CPU time from /proc. The MemoryWatch started before the first
 * round gives the idle size that every figure counts from, and the loop stops once that watch has
 * killed the gateway.
 */
#include "parse_rounds.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "gateway_requests.h"
#include "process_stats.h"

namespace hemlat::bench {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kSmallBody = 2 * 1024 * 1024;
constexpr std::string_view kOneNumberArray = "[0]";

// One request of a round and its outcome.
struct Sent {
  std::string head;
  // Points at one of the three bodies built at the top of run_parse_rounds, which outlive every
  // round, so all of a round's requests share them.
  const std::string* body;
  bool decision;
  // Stays empty if the exchange never set it; it is then judged as a reply that failed.
  std::optional<Outcome> outcome;
};

// Each coroutine writes only into its own Sent, and all of them run on the one thread that calls
// io.run, so no lock is needed.
asio::awaitable<void> send_one(std::uint16_t port, Sent& sent, Clock::time_point deadline) {
  sent.outcome = co_await exchange_once(port, sent.head, *sent.body, deadline);
}

}  // namespace

ParseRoundFigures run_parse_rounds(std::uint16_t port, pid_t gateway, const ParseRoundSettings& settings) {
  const std::string small = array_state_body(kSmallBody, {}, kOneNumberArray);
  const std::string large = array_state_body(kLargeBody, {}, kOneNumberArray);
  const std::string decision = array_state_body(kSmallBody, noul_decision_members("pell"), kOneNumberArray);

  ParseRoundFigures figures;
  figures.load_before = load_average();
  MemoryWatch watch(gateway, settings.kill_above_mib);
  watch.start();
  figures.idle_mib = watch.idle_mib();
  for (int round = 0; round < settings.rounds && !watch.killed(); ++round) {
    std::vector<Sent> requests;
    // The whole list is built before any coroutine is spawned, because send_one holds a reference
    // into the vector that a later push_back could invalidate.
    const auto add = [&](int count, const std::string& body, bool is_decision) {
      for (int i = 0; i < count; ++i)
        requests.push_back(
            Sent{request_head("POST", "/v1/lumaro", body.size(), true), &body, is_decision, {}});
    };
    add(settings.large_bodies, large, false);
    add(settings.small_bodies, small, false);
    add(settings.decisions, decision, true);
    // The peak of this round counts from the same idle size as every other round.
    reset_peak(gateway);
    const double cpu_before = cpu_ms(gateway);
    const Clock::time_point start = Clock::now();
    {
      asio::io_context io;
      for (Sent& sent : requests)
        asio::co_spawn(io, send_one(port, sent, start + settings.reply_limit), asio::detached);
      // Returns only once every spawned exchange has completed or given up at its deadline.
      io.run();
    }
    figures.wall_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // VmHWM counts from the reset_peak above; for example, idle 150 MiB and a mark of 620 MiB give
    // 470, and a mark below idle gives 0.
    figures.peak_mib.push_back(std::max(0.0, status_mib(gateway, "VmHWM") - figures.idle_mib));
    for (const Sent& sent : requests) {
      // An exchange that left no outcome is judged through an outcome whose failure reads "the
      // client failed".
      const Outcome outcome = sent.outcome.value_or(Outcome{0, {}, 0, "the client failed"});
      const bool right =
          sent.decision ? answered_noul(outcome, "pell-1.0.0") : refused_for_missing_questions(outcome);
      ++(right ? figures.right : figures.wrong);
      if (!right && figures.first_wrong.empty())
        figures.first_wrong = (sent.decision ? "pell: " : "refused: ") + shortened(outcome);
    }
    std::this_thread::sleep_for(settings.settle);
    // Not floored like the peak, so a gateway that ends below its idle size shows a negative
    // figure.
    figures.settled_mib.push_back(status_mib(gateway, "VmRSS") - figures.idle_mib);
    figures.cpu_s.push_back((cpu_ms(gateway) - cpu_before) / 1000);
  }
  figures.killed = watch.killed();
  figures.load_after = load_average();
  return figures;
}

}  // namespace hemlat::bench
