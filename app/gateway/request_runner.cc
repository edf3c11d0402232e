#include "request_runner.h"

#include <boost/asio/use_awaitable.hpp>

#include "blocking_pool.h"

namespace hemlat::app {
namespace {

// Plans the request and lets its body go. A plain function, as are the jobs that plans hold:
// GCC 12 miscompiles a lambda whose init-captures move from a coroutine's parameters (the
// frame's copies are freed twice).
Plan plan_and_release(Request request, AppState& state) { return plan_request(request, state); }

}  // namespace

boost::asio::awaitable<Reply> run_request(Request request, std::shared_ptr<AppState> state) {
  if (!route_blocks(request.method, request.target)) co_return handle_request(request, *state);
  Plan plan = plan_and_release(std::move(request), *state);
  if (Reply* reply = std::get_if<Reply>(&plan)) co_return std::move(*reply);
  Work& work = std::get<Work>(plan);
  co_return co_await async_run_blocking(state->scheduler.pool_for(work.place), std::move(work.job),
                                        boost::asio::use_awaitable);
}

}  // namespace hemlat::app
