// The gateway's routes: GET /healthz, POST /v1/lumaro (decisions), POST /v1/preload. A plain
// request -> reply function; the connection collects the body before calling it.
#pragma once

#include <expected>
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
// it to a reply; never fails. Only the decision and preload routes look at the body. Local
// decisions and nubo loads run inline under the model's mutex, remote decisions block for the
// whole exchange.
Reply handle_request(const Request& request, AppState& state);

// Whether the route that handle_request picks for `method` and `target` reads the request body
// (the decision and preload routes); the others answer without waiting for it.
bool route_reads_body(std::string_view method, std::string_view target);

}  // namespace hemlat::app
