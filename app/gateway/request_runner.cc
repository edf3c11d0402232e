#include "request_runner.h"

#include <boost/asio/use_awaitable.hpp>

#include "blocking_pool.h"

namespace hemlat::app {
namespace {

// The work that answers `request` on the pool, owning the request and its state reference.
// Built outside the coroutine: GCC 12 miscompiles a lambda whose init-captures move from a
// coroutine's parameters (the frame's copies are freed twice).
auto request_job(Request request, std::shared_ptr<AppState> state) {
  return [request = std::move(request), state = std::move(state)] { return handle_request(request, *state); };
}

}  // namespace

boost::asio::awaitable<Reply> run_request(Request request, std::shared_ptr<AppState> state) {
  // The routes that read a body are exactly the ones that can block.
  if (!route_reads_body(request.method, request.target)) co_return handle_request(request, *state);
  co_return co_await async_run_blocking(BlockingPool::instance(), request_job(std::move(request), std::move(state)),
                                        boost::asio::use_awaitable);
}

}  // namespace hemlat::app
