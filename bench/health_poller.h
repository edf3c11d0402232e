// /healthz polled from one keep-alive connection on a thread of its own, for as long as a
// benchmark phase runs: how long the gateway keeps its health check waiting. A poll starts every
// kHealthPollPeriod, or as soon as the one before it is answered when that took longer, so that
// the polling itself adds little load to the gateway it measures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace hemlat::bench {

inline constexpr std::chrono::milliseconds kHealthPollPeriod{10};

struct HealthFigures {
  std::size_t answered = 0;    // polls answered 200
  std::size_t unanswered = 0;  // polls without a 200 reply within kNoReplyAfter (reconnected after)
  double p50_ms = 0;           // latency of the answered polls
  double p99_ms = 0;
  double max_ms = 0;
  std::string first_failure;  // why the first unanswered poll went unanswered
};

// "p50 A ms, p99 B ms, max C ms, N answered, M unanswered" and, when M > 0, " (first: why)".
std::string describe(const HealthFigures& figures);

class HealthPoller {
 public:
  // Starts polling 127.0.0.1:`port` at once. Each poll waits at most kNoReplyAfter.
  explicit HealthPoller(std::uint16_t port);
  // Stops as stop() does.
  ~HealthPoller();
  HealthPoller(const HealthPoller&) = delete;
  HealthPoller& operator=(const HealthPoller&) = delete;

  // Lets the poll in flight finish (bounded by its wait), ends the polling and returns the
  // figures of every poll made. Later calls return the same figures.
  HealthFigures stop();

 private:
  void poll_until_stopped(std::uint16_t port);

  std::atomic<bool> stop_ = false;
  std::vector<double> latencies_ms_;  // written by the thread only until it is joined
  std::size_t unanswered_ = 0;        // likewise
  std::string first_failure_;         // likewise
  std::thread thread_;                // last: started once the members above are set
};

}  // namespace hemlat::bench
