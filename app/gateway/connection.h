// One accepted HTTP/1.1 connection of the gateway: its requests are read one after another,
// each body collected under the size limit, handed to handle_request, and answered in order.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "app_state.h"

namespace hemlat::app {

// The largest request body accepted, in bytes; one more byte is refused with 413.
inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// After a reply that closes the connection while the client may still be sending (a refused
// head, a body refused or left unread), what arrives is read and dropped, so that closing with
// unread bytes does not reset the connection and take the reply with it. That drain ends when
// the client closes, after kDrainIdle without data, or after kDrainTotal in all.
inline constexpr std::chrono::milliseconds kDrainIdle{5'000};
inline constexpr std::chrono::milliseconds kDrainTotal{30'000};

struct DrainLimits {
  std::chrono::milliseconds idle = kDrainIdle;
  std::chrono::milliseconds total = kDrainTotal;
};

// Serves the connection until the client closes it or it fails; no time-outs while a request is
// awaited or read. A client that opens with the HTTP/2 preface gets nothing back. A request head
// that is refused (malformed, over the parser's limit, with a Transfer-Encoding that does not
// end in "chunked", comes with Content-Length or comes in an HTTP/1.0 request) is answered 400,
// or 431 when too large, and the connection closed. A decision or preload head that declares a
// body over kBodyLimit is answered 413 at once. A failure ends only this connection and is
// reported on stderr as "connection error: {}"; a close before the first request or between
// requests reports nothing. A request whose route reads a body waits for a permit of the state's
// admission bound before its body is read, and holds it until its reply is written. `drain`
// bounds the drain after a closing reply (tests shorten it).
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<AppState> state,
                                              DrainLimits drain = {});

}  // namespace hemlat::app
