// Runs one request of a connection to its reply without holding the connection's I/O thread
// while the request blocks or its body is parsed at length.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app_state.h"
#include "reply.h"
#include "routes.h"
#include "scheduler.h"

namespace hemlat::app {

// The reply of handle_request(request, *state). A route that does not block is answered at once
// on the calling thread. A blocking route's request is planned first (its body parsed and
// checked; the body is released then), and its work, if any, runs on the place the plan names
// (a local model's lane or the shared pool of the state's scheduler) while the caller awaits.
//
// Where the plan is made: a small body (`holdings` holds no share of the body bytes) is planned
// on the calling thread, as long as its parsed value stays within kSmallFootprint. A large body,
// or a small one that takes more once parsed, first takes a share of the parsed bytes
// (parse_share of its size) and is planned on the scheduler's parse pool; its share of the body
// bytes is given back once the body is gone, and its share of the parsed bytes shrinks to what
// the planned work keeps (Work::holds) and goes when the work has run. `holdings` must stay
// valid until the reply is built; the caller gives back the rest once the reply is written.
//
// `state` is held until the reply is built. An exception from the planning or the work is
// reported on stderr and answered with the route's failure reply (failure_reply), which closes
// the connection; only building that reply can throw.
boost::asio::awaitable<Reply> run_request(Request request, std::shared_ptr<AppState> state, Holdings& holdings);

}  // namespace hemlat::app
