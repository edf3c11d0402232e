/*
 * Keeps `count` clients connected and stalled. Each client is a hold coroutine on one io_context,
 * run by the object's own thread, and reports through atomic counters it holds by reference. The
 * constructor spawns every coroutine before starting the thread. wait_until_settled reads the
 * counters from the caller's thread, and the destructor stops the context, which ends the held
 * reads.
 */
#include "held_connections.h"

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_client.h"

namespace hemlat::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Counters {
  std::atomic<int>& connected;
  std::atomic<int>& sent;
  std::atomic<int>& failed;
  std::atomic<int>& closed;
};

asio::awaitable<void> hold(std::uint16_t port, std::string_view head, std::string_view body_part,
                           Clock::time_point connect_deadline, Counters counters) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // A connect that fails or misses the deadline counts as failed, and nothing is sent.
  if (co_await connect_by(socket, port, connect_deadline)) {
    ++counters.failed;
    co_return;
  }
  ++counters.connected;
  boost::system::error_code ec;
  // With nothing to send, the write is skipped and the client counts as sent at once, holding an
  // idle connection.
  if (!head.empty() || !body_part.empty()) {
    const std::array<asio::const_buffer, 2> part{asio::buffer(head), asio::buffer(body_part)};
    co_await asio::async_write(socket, part, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ++counters.failed;
      co_return;
    }
  }
  ++counters.sent;
  // Held until the gateway closes the connection (or answers and closes) or the context ends.
  char byte;
  // Reads one byte at a time until any error, such as end of stream once the gateway closes; reply
  // bytes are read and dropped.
  while (!ec)
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  ++counters.closed;
}

}  // namespace

HeldConnections::HeldConnections(std::uint16_t port, int count, std::string_view head,
                                 std::string_view body_part, std::chrono::milliseconds connect_limit)
    : count_(count) {
  // One deadline, taken before any client is spawned, is shared by all of them.
  const Clock::time_point deadline = Clock::now() + connect_limit;
  for (int i = 0; i < count; ++i)
    asio::co_spawn(io_, hold(port, head, body_part, deadline, Counters{connected_, sent_, failed_, closed_}),
                   asio::detached);
  // The thread starts after the spawns, so io_ already has work and run does not return at once.
  thread_ = std::thread([this] { io_.run(); });
}

HeldConnections::~HeldConnections() {
  io_.stop();
  thread_.join();
}

void HeldConnections::wait_until_settled(std::chrono::milliseconds limit) const {
  const Clock::time_point give_up = Clock::now() + limit;
  // Each client increments exactly one of sent_ and failed_, so their sum reaches count_ once all
  // have settled; the counters are checked every 10 ms.
  while (sent_ + failed_ < count_ && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace hemlat::bench
