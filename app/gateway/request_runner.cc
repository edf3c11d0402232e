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

}  // namespace

boost::asio::awaitable<Reply> run_request(Request request, std::shared_ptr<AppState> state) {
  if (!route_blocks(request.method, request.target)) co_return handle_request(request, *state);
  const std::string method = request.method;
  const std::string target = request.target;
  std::exception_ptr failure;
  std::optional<Plan> plan;
  // No lambda here: GCC 12 miscompiles a lambda whose init-captures move from a coroutine's
  // parameters (the frame's copies are freed twice), so jobs are built by plain functions.
  try {
    // The body is needed to tell a failed decision's provider only while it is still here.
    plan.emplace(plan_request(request, *state));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return answer_failure(failure_kind(request), failure);
  request = Request{};  // the plan holds what it needs of the body
  if (Reply* reply = std::get_if<Reply>(&*plan)) co_return std::move(*reply);
  Work& work = std::get<Work>(*plan);
  const WorkPlace place = work.place;
  try {
    co_return co_await async_run_blocking(state->scheduler.pool_for(place), std::move(work.job),
                                          boost::asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return answer_failure(failure_kind(method, target, place), failure);
}

}  // namespace hemlat::app
