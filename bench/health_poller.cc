/*
 * Runs HealthPoller's polling. The constructor starts a thread that runs one coroutine, poll, on
 * an io_context of its own. Through a Record of references to the poller's members, the coroutine
 * appends each 200 latency and counts every other outcome. stop sets the atomic flag the loop
 * checks and joins the thread before reading those members, so they are read only after their one
 * writer has finished. Percentiles come from a sorted copy.
 */
#include "health_poller.h"

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <algorithm>
#include <cstdio>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "http_client.h"

namespace hemlat::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Takes the value permille/1000 of the way through, clamped to the last: with 10 values, 500 gives
// index 5 and 990 gives min(9, 9) = 9. An empty list gives 0.
double at_rank(const std::vector<double>& sorted, std::size_t permille) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, sorted.size() * permille / 1000)];
}

struct Record {
  std::vector<double>& latencies_ms;
  std::size_t& unanswered;
  std::string& first_failure;

  void failed(std::string why) {
    // Every failure is counted, but only the first one's text is kept; the post-increment tests
    // the count from before this failure.
    if (unanswered++ == 0) first_failure = std::move(why);
  }
};

asio::awaitable<void> poll(std::uint16_t port, const std::atomic<bool>& stop, Record record) {
  // The head is built once and does not ask to close, so one connection serves poll after poll.
  const std::string head = request_head("GET", "/healthz", 0, false);
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer pace(socket.get_executor());
  boost::beast::flat_buffer buffer;
  while (!stop) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kNoReplyAfter;
    // The pace is measured from the poll's start, so after a poll slower than the period the wait
    // finds the timer already expired and the next poll starts at once.
    pace.expires_at(start + kHealthPollPeriod);
    if (!socket.is_open()) {
      // A new connection starts with an empty buffer, so leftover bytes from the dropped one are
      // not read as part of the next reply.
      buffer.clear();
      if (const auto ec = co_await connect_by(socket, port, deadline)) {
        record.failed("connect: " + ec.message());
        boost::system::error_code ignored;
        // The socket is closed after a failed connect, so this round skips the poll and only waits
        // out the pace, and the next round connects again.
        socket.close(ignored);
      }
    }
    if (socket.is_open()) {
      Outcome outcome = co_await exchange_on(socket, buffer, head, {}, deadline);
      if (outcome.status == 200) {
        record.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      } else {
        record.failed(outcome.replied() ? "status " + std::to_string(outcome.status)
                                        : std::move(outcome.failure));
        boost::system::error_code ignored;
        // Any outcome other than 200 drops the connection, so the next round reconnects.
        socket.close(ignored);
      }
    }
    boost::system::error_code ignored;
    // The wait's error is ignored: whatever ends the wait, the loop just checks stop again.
    co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

std::string describe(const HealthFigures& f) {
  char text[160];
  std::snprintf(text, sizeof text, "p50 %.1f ms, p99 %.0f ms, max %.0f ms, %zu answered, %zu unanswered", f.p50_ms,
                f.p99_ms, f.max_ms, f.answered, f.unanswered);
  // The first failure is appended only when some poll went unanswered.
  return f.unanswered == 0 ? std::string(text) : text + (" (first: " + f.first_failure + ")");
}

// thread_ is declared last, so this lambda starts only after every other member is constructed.
HealthPoller::HealthPoller(std::uint16_t port) : thread_([this, port] { poll_until_stopped(port); }) {}

HealthPoller::~HealthPoller() { stop(); }

HealthFigures HealthPoller::stop() {
  stop_ = true;
  // joinable guards a second call, such as the destructor's after an explicit stop; that call
  // re-reads the unchanged members and returns the same figures.
  if (thread_.joinable()) thread_.join();
  std::vector<double> sorted = latencies_ms_;
  std::sort(sorted.begin(), sorted.end());
  HealthFigures figures;
  figures.answered = sorted.size();
  figures.unanswered = unanswered_;
  figures.p50_ms = at_rank(sorted, 500);
  figures.p99_ms = at_rank(sorted, 990);
  figures.max_ms = sorted.empty() ? 0 : sorted.back();
  figures.first_failure = first_failure_;
  return figures;
}

void HealthPoller::poll_until_stopped(std::uint16_t port) {
  asio::io_context io;
  // The Record is passed by value but holds references, so the results land in the poller's
  // members; run returns once poll sees stop_ and ends.
  asio::co_spawn(io, poll(port, stop_, Record{latencies_ms_, unanswered_, first_failure_}), asio::detached);
  io.run();
}

}  // namespace hemlat::bench
