/*
 * Bounds every exchange by pairing each wait with a Deadline, a timer that closes the socket when
 * it expires, so a stalled connect, write or read ends in an error instead of hanging. connect_by
 * and exchange_on each hold their own Deadline over their span. exchange_once chains the two on a
 * fresh socket, and exchange_within runs exchange_once to completion on a private io_context and
 * returns its Outcome. no_reply turns a failure into Outcome text and names the deadline once it
 * has passed.
 */
#include "http_client.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

namespace hemlat::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Closes a socket when a deadline passes, unless it is destroyed first. The timer's handler
// reaches the socket only through `target`, which the destructor clears: a handler that runs
// later (cancelled, or already due) leaves the socket alone.
class Deadline {
 public:
  Deadline(tcp::socket& socket, Clock::time_point deadline)
      : timer_(socket.get_executor(), deadline), target_(std::make_shared<tcp::socket*>(&socket)) {
    timer_.async_wait(CloseOnExpiry{target_});
  }
  ~Deadline() {
    *target_ = nullptr;
    // Cancelling makes a pending wait complete with an error, which the handler ignores; a handler
    // already queued as expired finds the target null.
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Compares the clock with the expiry, so an error that arrives after the timer closed the socket
  // can be put down to the deadline.
  bool passed() const { return Clock::now() >= timer_.expiry(); }

 private:
  struct CloseOnExpiry {
    std::shared_ptr<tcp::socket*> target;
    void operator()(const error_code& ec) const {
      // ec is set when the wait was cancelled rather than expired.
      if (ec || *target == nullptr) return;
      error_code ignored;
      (*target)->close(ignored);
    }
  };
  asio::steady_timer timer_;
  std::shared_ptr<tcp::socket*> target_;
};

// The outcome of an exchange that ended without a reply after `ec`.
Outcome no_reply(std::string_view step, const error_code& ec, const Deadline& deadline,
                 Clock::time_point start) {
  Outcome outcome;
  outcome.ms = ms_since(start);
  outcome.failure =
      deadline.passed() ? "no reply within the deadline" : std::string(step) + ": " + ec.message();
  return outcome;
}

asio::awaitable<void> run_exchange(std::uint16_t port, std::string_view head, std::string_view body,
                                   Clock::time_point deadline, std::optional<Outcome>& into) {
  // The result goes into an optional the caller owns, since a detached co_spawn drops the
  // coroutine's return value.
  into = co_await exchange_once(port, head, body, deadline);
}

}  // namespace

std::string request_head(std::string_view method, std::string_view target, std::size_t content_length,
                         bool close) {
  std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A GET with no body gets no body headers; any other method gets them even at length 0, so an
  // empty POST sends "Content-Length: 0".
  if (content_length != 0 || method != "GET")
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(content_length) + "\r\n";
  if (close) head += "Connection: close\r\n";
  // The empty line ends the head.
  return head + "\r\n";
}

asio::awaitable<error_code> connect_by(tcp::socket& socket, std::uint16_t port, Clock::time_point deadline) {
  Deadline bound(socket, deadline);
  error_code ec;
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  // A connect error after the deadline becomes timed_out, which exchange_once reports as "no reply
  // within the deadline".
  if (ec && bound.passed()) ec = asio::error::timed_out;
  co_return ec;
}

asio::awaitable<Outcome> exchange_on(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                     std::string_view head, std::string_view body, Clock::time_point deadline,
                                     std::atomic<int>* sent) {
  const Clock::time_point start = Clock::now();
  Deadline bound(socket, deadline);
  error_code ec;
  // The head and body go out in one gathered write, without being joined into one string.
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
  co_await asio::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && sent != nullptr) ++*sent;
  // The send's error is saved here because the read below reuses ec.
  const error_code send_error = ec;
  http::response<http::string_body> reply;
  // The read runs even after a failed send, to catch a reply the server wrote before it stopped
  // reading.
  co_await http::async_read(socket, buffer, reply, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error_code ignored;
    // After a failed read, the connection is closed, so a caller that reuses the socket sees it
    // closed and reconnects.
    socket.close(ignored);
    // When both the send and the read failed, the outcome names the send.
    co_return send_error ? no_reply("send", send_error, bound, start) : no_reply("read", ec, bound, start);
  }
  Outcome outcome;
  outcome.status = reply.result_int();
  outcome.body = std::move(reply.body());
  outcome.ms = ms_since(start);
  co_return outcome;
}

asio::awaitable<Outcome> exchange_once(std::uint16_t port, std::string_view head, std::string_view body,
                                       Clock::time_point deadline, std::atomic<int>* sent) {
  const Clock::time_point start = Clock::now();
  // The socket belongs to this frame and is closed when the coroutine ends.
  tcp::socket socket(co_await asio::this_coro::executor);
  if (const error_code ec = co_await connect_by(socket, port, deadline)) {
    Outcome outcome;
    outcome.ms = ms_since(start);
    outcome.failure =
        ec == asio::error::timed_out ? "no reply within the deadline" : "connect: " + ec.message();
    co_return outcome;
  }
  boost::beast::flat_buffer buffer;
  Outcome outcome = co_await exchange_on(socket, buffer, head, body, deadline, sent);
  // ms is measured again from before the connect, replacing exchange_on's figure, which starts
  // only after the connect.
  outcome.ms = ms_since(start);
  co_return outcome;
}

Outcome exchange_within(std::uint16_t port, std::string_view head, std::string_view body,
                        Clock::duration limit) {
  asio::io_context io;
  std::optional<Outcome> outcome;
  asio::co_spawn(io, run_exchange(port, head, body, Clock::now() + limit, outcome), asio::detached);
  // run returns once the coroutine finishes, as it is the context's only work.
  io.run();
  // If run returns without the coroutine having stored an outcome, a failure outcome is filled in,
  // so the caller always gets one.
  if (!outcome) outcome.emplace().failure = "the exchange ended without an outcome";
  return std::move(*outcome);
}

}  // namespace hemlat::bench
