// One accepted HTTP/1.1 connection of the gateway: its requests are read one after another,
// each body collected under the size limit, handed to handle_request, and answered in order.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "app_state.h"

namespace hemlat::app {

// The largest request body accepted, in bytes; one more byte is refused with 413.
inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// Serves the connection until the client closes it or it fails; no time-outs. A client that
// opens with the HTTP/2 preface gets nothing back. A request head that is refused (malformed,
// over the parser's limit, or with a Transfer-Encoding that does not end in "chunked" or comes
// with Content-Length) is answered 400, or 431 when too large, and the connection closed. A
// failure ends only this connection and is reported on stderr as "connection error: {}"; a
// close before the first request or between requests reports nothing. A request whose route
// reads a body waits for a permit of the state's admission bound before its body is read, and
// holds it until its reply is written.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<AppState> state);

}  // namespace hemlat::app
