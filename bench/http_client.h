// HTTP/1.1 exchanges with the gateway whose every wait is bounded: connecting, sending and
// reading the reply all end by a deadline, after which the connection is closed and the outcome
// reads "no reply". A benchmark of a gateway that stalls must report it, not stall with it.
//
// The coroutines here must run on an io_context run by one thread (the deadline's timer closes
// the socket from a handler of that context). Request bytes are sent from the caller's buffers,
// never copied: they must outlive the exchange.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hemlat::bench {

using Clock = std::chrono::steady_clock;

// How long a client waits for a reply before it reports "no reply".
inline constexpr std::chrono::seconds kNoReplyAfter{30};

struct Outcome {
  unsigned status = 0;  // the reply's status; 0 when no reply was read
  std::string body;     // the reply's body
  double ms = 0;        // from the first attempt to connect or send to the reply read (or given up)
  std::string failure;  // without a reply, why: "no reply within the deadline", "connect: ...", ...
  bool replied() const { return status != 0; }
};

// The head of a request to 127.0.0.1 with a body of `content_length` bytes ("Content-Length"
// and "Content-Type: application/json" are left out when it is 0 and `method` is GET), asking to
// close the connection after the reply when `close`.
std::string request_head(std::string_view method, std::string_view target, std::size_t content_length,
                         bool close);

// Connects `socket` (closed) to 127.0.0.1:`port` unless `deadline` passes first.
boost::asio::awaitable<boost::system::error_code> connect_by(boost::asio::ip::tcp::socket& socket,
                                                             std::uint16_t port, Clock::time_point deadline);

// Sends `head` and `body` on the open connection `socket` and reads the reply with `buffer`
// (which keeps bytes read past it for the next exchange), all by `deadline`; past it, and after
// a failed read, the socket is closed. A failed send still reads what the server answered
// (it may have answered early and stopped reading). `sent`, when given, is incremented once
// the whole request has been sent.
boost::asio::awaitable<Outcome> exchange_on(boost::asio::ip::tcp::socket& socket,
                                            boost::beast::flat_buffer& buffer, std::string_view head,
                                            std::string_view body, Clock::time_point deadline,
                                            std::atomic<int>* sent = nullptr);

// One request on a fresh connection to 127.0.0.1:`port`, closed afterwards; `ms` counts from
// the start of the connect.
boost::asio::awaitable<Outcome> exchange_once(std::uint16_t port, std::string_view head,
                                              std::string_view body, Clock::time_point deadline,
                                              std::atomic<int>* sent = nullptr);

// exchange_once on an io_context of the calling thread's own, given up after `limit`.
Outcome exchange_within(std::uint16_t port, std::string_view head, std::string_view body,
                        Clock::duration limit = kNoReplyAfter);

}  // namespace hemlat::bench
