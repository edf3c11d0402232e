// Runs one request of a connection to its reply without holding the connection's I/O thread
// while the request blocks.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app_state.h"
#include "reply.h"
#include "routes.h"

namespace hemlat::app {

// The reply of handle_request(request, *state). The health and 404 routes are answered at once
// on the calling thread; the decision and preload routes, which may wait for a model's mutex,
// load a model, run inference or call a remote provider, run on the process's blocking pool
// while the caller awaits. The request and its reference to the state go with the work and are
// released once the reply is built.
boost::asio::awaitable<Reply> run_request(Request request, std::shared_ptr<AppState> state);

}  // namespace hemlat::app
