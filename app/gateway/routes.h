// The gateway's routes: GET /healthz, POST /v1/lumaro (decisions), POST /v1/preload. A plain
// request -> reply function; the connection collects the body before calling it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "reply.h"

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
  std::expected<std::string, BodyFailure> body;
};

// Picks the route by method and path (exact, case-sensitive; the query never matters) and runs
// it to a reply. Only the decision and preload routes look at the body. Local decisions and
// nubo loads run inline under the model's mutex, remote decisions block for the whole exchange.
// An exception out of a route (memory exhaustion, say) is reported on stderr as a
// "connection error: " line and answered with failure_reply; only building that reply can throw
// (when memory is still short), and the caller must then end the connection.
Reply handle_request(const Request& request, AppState& state);

// The reply to `request` when its handling failed with an exception that `what` describes, as
// the route's own failure would be answered, asking to close the connection ("Connection:
// close"): a decision 500 "scoring_failed" "scoring failed: {what}" when its body names a local
// model, cannot be read or does not resolve, and 502 "backend_error" `what` when it names a
// remote one (the body is parsed again for this, only on this path); a preload 500
// "load_failed" "failed to load: {what}"; any other route 500 "internal" "internal error:
// {what}". Throws only when memory runs out.
Reply failure_reply(const Request& request, std::string_view what);

// Whether the route that handle_request picks for `method` and `target` reads the request body
// (the decision and preload routes); the others answer without waiting for it.
bool route_reads_body(std::string_view method, std::string_view target);

namespace detail {
// For tests: `fault` is called at the start of every request's handling, inside it, so that what
// it throws is handled as an exception out of the route. Set it while no request is handled; an
// empty function removes it.
void set_route_fault_for_tests(std::function<void(const Request&)> fault);
}  // namespace detail

}  // namespace hemlat::app
