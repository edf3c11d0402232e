#include "request_runner.h"

#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>

#include "blocking_pool.h"
#include "failure_report.h"

namespace hemlat::app {
namespace {

// The reply to a request whose planning or work failed with `failure`, reported on stderr.
Reply answer_failure(FailureKind kind, std::exception_ptr failure) {
  const std::string what = describe_exception(failure);
  report_connection_error(what);
  return failure_reply(kind, what);
}

// The planning of a large body on the parse pool. It owns the request, so that the body goes
// as soon as the plan is made; a planning that throws is answered as the request's failure
// while its body is still there to tell a remote decision from a local one. The memory of the
// parse is given back once the planner is gone.
struct Planner {
  std::shared_ptr<AppState> state;
  MemoryReturn::Job large;
  Request request;

  std::optional<Plan> operator()() {
    Request owned = std::move(request);
    try {
      return plan_request(owned, *state);
    } catch (...) {
      return Plan(answer_failure(failure_kind(owned), std::current_exception()));
    }
  }
};

// Built by a plain function: GCC 12 frees twice what a coroutine moves into a temporary of an
// awaited expression.
Planner planner_of(Request& request, const std::shared_ptr<AppState>& state) {
  return Planner{state, state->scheduler.memory_return().parse(), std::move(request)};
}

// The work planned from a large body: what it holds and what it takes while it runs are given
// back once it is gone.
struct LargeWork {
  MemoryReturn::Job large;
  std::move_only_function<Reply()> job;

  Reply operator()() { return job(); }
};

LargeWork large_work_of(Work& work, Scheduler& scheduler) {
  return LargeWork{scheduler.memory_return().work(), std::move(work.job)};
}

}  // namespace

boost::asio::awaitable<Reply> run_request(Request request, std::shared_ptr<AppState> state, Holdings& holdings) {
  if (!route_blocks(request.method, request.target)) co_return handle_request(request, *state);
  const std::string method = request.method;
  const std::string target = request.target;
  const std::size_t body_size = request.body ? request.body->size() : 0;
  std::exception_ptr failure;
  std::optional<Plan> plan;
  // No lambda here: GCC 12 miscompiles a lambda whose init-captures move from a coroutine's
  // parameters (the frame's copies are freed twice), so jobs are built by plain functions.
  // A body that could not be read is refused at once, wherever it was to be parsed.
  if (!holdings.body || !request.body) {
    try {
      // The body is needed to tell a failed decision's provider only while it is still here.
      plan = plan_request_within(request, *state, kSmallFootprint);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return answer_failure(failure_kind(request), failure);
  }
  Scheduler& scheduler = state->scheduler;
  if (!plan) {
    holdings.parsed = co_await scheduler.parsed_bytes().enter(parse_share(body_size));
    Planner planner = planner_of(request, state);
    try {
      plan = co_await async_run_blocking(scheduler.parse_pool(), std::move(planner), boost::asio::use_awaitable);
    } catch (...) {
      failure = std::current_exception();
    }
    holdings.body.reset();
    // Only building the failure reply of a planning that threw gets here, without the body.
    if (failure) co_return answer_failure(failure_kind(method, target, WorkPlace::pell_lane), failure);
  }
  request = Request{};  // the plan holds what it needs of the body
  if (Reply* reply = std::get_if<Reply>(&*plan)) {
    holdings.parsed.reset();
    co_return std::move(*reply);
  }
  Work& work = std::get<Work>(*plan);
  // Work planned from a large body holds a share of the parsed bytes; from a small one, nothing.
  if (holdings.parsed) work.job = large_work_of(work, scheduler);
  holdings.parsed.shrink_to(work.holds);
  const WorkPlace place = work.place;
  try {
    Reply reply = co_await async_run_blocking(scheduler.pool_for(place), std::move(work.job), boost::asio::use_awaitable);
    holdings.parsed.reset();
    co_return reply;
  } catch (...) {
    failure = std::current_exception();
  }
  holdings.parsed.reset();
  co_return answer_failure(failure_kind(method, target, place), failure);
}

}  // namespace hemlat::app
