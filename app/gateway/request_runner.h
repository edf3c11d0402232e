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

// The reply of handle_request(request, *state). A route that does not block is answered at once
// on the calling thread. A blocking route's request is planned on the calling thread (its body
// parsed and checked; the body is released then), and its work, if any, runs on the place the
// plan names (a local model's lane or the shared pool of the state's scheduler) while the
// caller awaits. `state` is held until the reply is built. An exception from the planning or
// the work is reported on stderr and answered with the route's failure reply (failure_reply),
// which closes the connection; only building that reply can throw.
boost::asio::awaitable<Reply> run_request(Request request, std::shared_ptr<AppState> state);

}  // namespace hemlat::app
