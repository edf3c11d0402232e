/*
 * Sends a burst of large decision bodies at once and measures how the gateway copes. One coroutine
 * per request runs on a single io_context. Each coroutine writes its reply into its own slot of a
 * vector sized to the total. The memory watch and health poller start before the first send and
 * are read once the client thread has joined. The same is_valid test picks the body when sending
 * and the expected answer when tallying.
 */
#include "burst.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_requests.h"
#include "process_stats.h"

namespace hemlat::bench {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> send_one(std::uint16_t port, std::string_view head, std::string_view body,
                               Clock::time_point deadline, std::atomic<int>& sent,
                               std::optional<Outcome>& into) {
  // into refers to a slot of outcomes, which is never resized after it is made, so the reference
  // stays valid until the client thread joins.
  into = co_await exchange_once(port, head, body, deadline, &sent);
}

}  // namespace

BurstFigures run_burst(std::uint16_t port, pid_t gateway, const BurstSettings& settings) {
  const int total = settings.refused + settings.valid;
  const std::string refused_body = array_state_body(kLargeBody);
  const std::string valid_body = array_state_body(kLargeBody, noul_decision_members("pell"));
  const std::string head = request_head("POST", "/v1/lumaro", kLargeBody, true);
  // The valid decisions are spread evenly among the refused ones.
  const int step = settings.valid > 0 ? std::max(1, total / settings.valid) : total + 1;
  // For example, with 200 refused and 16 valid, total is 216 and step is 13. So i = 0, 13, …, 195
  // are valid, while i = 208 gives i / step = 16 and stays refused.
  auto is_valid = [&](int i) { return i % step == 0 && i / step < settings.valid; };

  BurstFigures figures;
  figures.load_before = load_average();
  MemoryWatch watch(gateway, settings.kill_above_mib);
  watch.start();
  figures.idle_mib = watch.idle_mib();
  HealthPoller health(port);

  const Clock::time_point start = Clock::now();
  asio::io_context io;
  std::atomic<int> sent = 0;
  std::vector<std::optional<Outcome>> outcomes(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    asio::co_spawn(io,
                   send_one(port, head, is_valid(i) ? valid_body : refused_body, start + settings.reply_limit,
                            sent, outcomes[static_cast<std::size_t>(i)]),
                   asio::detached);
  }
  // run returns once every spawned coroutine has finished, so the join below waits for all replies
  // or for the reply limit.
  std::thread clients([&io] { io.run(); });
  // The 2 s bound lets the dorra decision go out even if some sends stall.
  while (sent < total && Clock::now() < start + std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string dorra = small_decision("dorra");
  figures.dorra = exchange_within(port, request_head("POST", "/v1/lumaro", dorra.size(), true), dorra);
  figures.dorra_right = answered_noul(figures.dorra, "dorra-1.0.0");
  clients.join();

  figures.health = health.stop();
  figures.peak_above_idle_mib = watch.peak_above_idle_mib();
  figures.killed = watch.killed();
  figures.load_after = load_average();
  for (int i = 0; i < total; ++i) {
    // A slot left empty counts as an unanswered reply from a failed client.
    const Outcome outcome =
        outcomes[static_cast<std::size_t>(i)].value_or(Outcome{0, {}, 0, "the client failed"});
    const bool valid = is_valid(i);
    const bool right = valid ? answered_noul(outcome, "pell-1.0.0") : refused_for_missing_questions(outcome);
    (valid ? figures.valid_right : figures.refused_right) += right ? 1 : 0;
    (valid ? figures.valid_unanswered : figures.refused_unanswered) += outcome.replied() ? 0 : 1;
    double& last = valid ? figures.last_valid_s : figures.last_refused_s;
    if (outcome.replied()) last = std::max(last, outcome.ms / 1000);
    // Only the first wrong reply in index order is kept. The dorra reply is reported only when no
    // burst reply was wrong.
    if (!right && figures.first_wrong.empty())
      figures.first_wrong = (valid ? "pell: " : "refused: ") + shortened(outcome);
  }
  if (!figures.dorra_right && figures.first_wrong.empty())
    figures.first_wrong = "dorra: " + shortened(figures.dorra);
  return figures;
}

}  // namespace hemlat::bench
