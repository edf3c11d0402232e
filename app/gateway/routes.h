// The gateway's routes: GET /healthz, POST /v1/lumaro (decisions), POST /v1/preload. A request
// is first planned: read and checked without blocking, it either has its reply already or
// becomes a job for the place where its blocking work runs. The connection collects the body
// before planning.
#pragma once

#include <expected>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_state.h"
#include "reply.h"
#include "scheduler.h"

namespace hemlat::app {

inline constexpr const char* kGatewayVersion = "0.1.9";

// Why a body could not be collected: 413 "request body too large" or 400 "failed to read
// body: {}".
struct BodyFailure {
  unsigned status = 400;
  std::string message;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent, query included
  // Parsed where it lies when its spare capacity holds json::kPadding bytes, else copied first.
  std::expected<std::string, BodyFailure> body;
};

// The blocking part of a request: `job` builds the reply and must run on the pool that `place`
// names. It refers to the AppState it was planned with, which must outlive the run.
struct Work {
  WorkPlace place;
  std::move_only_function<Reply()> job;
  std::size_t holds = 0;  // the bytes the job keeps until it has run: its parsed request
};

// A reply found without blocking, or the work that builds it.
using Plan = std::variant<Reply, Work>;

// Picks the route by method and path (exact, case-sensitive; the query never matters) and plans
// the request; never fails. Only the decision and preload routes look at the body, which is
// parsed here. The health and 404 routes, any refusal of a request, and a preload that names
// no nubo model (it only records readiness) plan their reply. A local decision plans work on
// its model's lane (which also loads nubo on first use), a remote decision on the shared pool,
// and a preload that names nubo on nubo's lane. Exceptions (std::bad_alloc) pass to the caller,
// here and from the job.
Plan plan_request(const Request& request, AppState& state);

// plan_request with the body's parsed value bounded: none when the body would take more than
// `max_footprint` bytes once parsed (json::footprint); nothing is kept then.
std::optional<Plan> plan_request_within(const Request& request, AppState& state, std::size_t max_footprint);

// plan_request run to its reply on the calling thread. An exception out of the planning or the
// work (memory exhaustion, say) is reported on stderr as a "connection error: " line and
// answered with failure_reply; only building that reply can throw (when memory is still short),
// and the caller must then end the connection.
Reply handle_request(const Request& request, AppState& state);

// Which failure reply answers a request whose handling threw.
enum class FailureKind {
  local_decision,   // 500 "scoring_failed" "scoring failed: {what}"
  remote_decision,  // 502 "backend_error" "{what}"
  preload,          // 500 "load_failed" "failed to load: {what}"
  other,            // 500 "internal" "internal error: {what}"
};

// The failure kind of `request`: a decision is remote when its body names a remote provider
// (the body is parsed again for this, only on this path), local when it names a local one,
// cannot be read or does not resolve.
FailureKind failure_kind(const Request& request);

// The failure kind of a request to `method` and `target` whose planned work ran at `place`: a
// decision on the shared pool is remote, on a model's lane local.
FailureKind failure_kind(std::string_view method, std::string_view target, WorkPlace place);

// The reply of `kind` for a failure that `what` describes, asking to close the connection
// ("Connection: close"). Throws only when memory runs out.
Reply failure_reply(FailureKind kind, std::string_view what);

// failure_reply(failure_kind(request), what).
Reply failure_reply(const Request& request, std::string_view what);

// Whether the route that plan_request picks for `method` and `target` reads the request body
// (the decision and preload routes); the others answer without waiting for it.
bool route_reads_body(std::string_view method, std::string_view target);

// Whether the route's work can block (wait for a model, load one, run inference or call a
// provider), so that it must not run on an I/O thread: the decision and preload routes.
bool route_blocks(std::string_view method, std::string_view target);

namespace detail {
// For tests: `fault` is called with every request as it is handled, so that what it throws is
// handled as an exception out of the route: inside the planned work when the request has work,
// at planning otherwise. Set it while no request is handled; an empty function removes it.
void set_route_fault_for_tests(std::function<void(const Request&)> fault);
}  // namespace detail

}  // namespace hemlat::app
