// The gateway's listening socket and the serve command's start-up.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "core/chain_error.h"

namespace hemlat::app {

// Opens a listening socket (backlog 128, no socket options) for the address text "host:port".
// A numeric address (IPv4, or IPv6 in brackets) is the one candidate; any other text is split at
// its last ":" and the host looked up (an empty host is not found, never taken for loopback).
// The first candidate that can be opened, bound and put to listening wins; otherwise the last
// candidate's error, the lookup's error, or "could not resolve to any address" when the lookup
// gave nothing.
Chained<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& context, const std::string& address);

}  // namespace hemlat::app
