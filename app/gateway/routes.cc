#include "routes.h"

#include "core/registry.h"
#include "core/wire.h"
#include "decision_request.h"
#include "failure_report.h"
#include "json/parse.h"
#include "models/dorra/decide.h"
#include "models/nubo/decide.h"
#include "models/pell/decide.h"

namespace hemlat::app {
namespace {

// The path of a request target: the origin form without its query, or the path of an absolute
// form ("http://host/path?q" -> "/path").
std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      const std::size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

Reply health(const AppState& state) {
  json::Object body;
  body.emplace("model", json::Value(kDefaultModel));
  body.emplace("models", model_status_json(state));
  body.emplace("status", json::Value("ok"));
  body.emplace("version", json::Value(kGatewayVersion));
  return json_response(200, body);
}

// The request body as JSON, or the reply that refuses it.
std::expected<json::Value, Reply> json_body(const Request& request) {
  if (!request.body) return std::unexpected(error_response(request.body.error().status, "bad_request", request.body.error().message));
  auto value = json::parse(*request.body);
  if (!value) return std::unexpected(error_response(400, "invalid_json", "invalid JSON: " + value.error()));
  return std::move(*value);
}

// Answers with the local model of the id's family, holding that model's mutex for the call.
Result<AnswerMap> decide_locally(AppState& state, const DecisionRequest& r) {
  if (auto ready = preload_local_model(state, r.model); !ready) return std::unexpected(std::move(ready.error()));
  const std::string_view family = local_model_family(r.model);
  if (family == "dorra") {
    std::lock_guard lock(state.dorra_mutex);
    return dorra::dorra_decide(state.dorra, r.state, r.questions, r.temperature);
  }
  if (family == "nubo") {
    std::lock_guard lock(state.nubo_mutex);
    return nubo::nubo_decide(*state.nubo, r.state, r.questions, r.temperature);
  }
  std::lock_guard lock(state.pell_mutex);
  return pell::pell_decide(state.pell, r.state, r.questions, r.temperature);
}

Reply decision(const Request& request, AppState& state) {
  auto body = json_body(request);
  if (!body) return std::move(body.error());
  auto r = read_decision_request(std::move(*body));
  if (!r) return error_response(400, "invalid_request", r.error());

  Decision decision;
  if (is_local_provider(r->provider)) {
    auto answers = decide_locally(state, *r);
    if (!answers) return error_response(500, "scoring_failed", "scoring failed: " + answers.error().display());
    decision.answers = std::move(*answers);
  } else {
    auto remote = remote_decide(r->provider, r->model, std::nullopt, r->state, r->questions);
    if (!remote) return error_response(502, "backend_error", remote.error().display());
    decision.usage = remote->usage;
    decision.answers = std::move(remote->answers);
  }
  decision.model = std::move(r->model);
  decision.backend = std::move(r->provider);
  return json_response(200, decision_to_wire_json(std::move(decision)));
}

Reply preload(const Request& request, AppState& state) {
  auto body = json_body(request);
  if (!body) return std::move(body.error());
  const json::Value* models = body->find("models");
  if (models == nullptr || !models->is_array())
    return error_response(400, "invalid_request", "missing \"models\" list");
  for (const json::Value& entry : models->as_array()) {
    if (!entry.is_string()) return error_response(400, "invalid_request", "models entries must be strings");
    const std::string& name = entry.as_string();
    const std::string_view id = resolve_model_alias(name);
    if (provider_for_model(id) != kProviderLocal)
      return error_response(400, "unknown_model", "cannot preload model \"" + name + "\"");
    if (auto ready = preload_local_model(state, id); !ready)
      return error_response(500, "load_failed", "failed to load " + name + ": " + ready.error().display());
  }
  json::Object reply;
  reply.emplace("models", model_status_json(state));
  return json_response(200, reply);
}

std::function<void(const Request&)>& route_fault() {
  static std::function<void(const Request&)> fault;
  return fault;
}

bool is_decision(const Request& request) {
  return request.method == "POST" && target_path(request.target) == "/v1/lumaro";
}

bool is_preload(const Request& request) {
  return request.method == "POST" && target_path(request.target) == "/v1/preload";
}

Reply route(const Request& request, AppState& state) {
  if (route_fault()) route_fault()(request);
  if (request.method == "GET" && target_path(request.target) == "/healthz") return health(state);
  if (is_decision(request)) return decision(request, state);
  if (is_preload(request)) return preload(request, state);
  return error_response(404, "not_found", "not found");
}

// Whether a decision body names a remote provider; a body that cannot be read names none.
bool names_remote_provider(const Request& request) {
  if (!request.body) return false;
  const auto body = json::parse(*request.body);
  if (!body) return false;
  const auto provider = decision_provider(*body);
  return provider && !is_local_provider(*provider);
}

}  // namespace

bool route_reads_body(std::string_view method, std::string_view target) {
  const std::string_view path = target_path(target);
  return method == "POST" && (path == "/v1/lumaro" || path == "/v1/preload");
}

Reply handle_request(const Request& request, AppState& state) {
  try {
    return route(request, state);
  } catch (...) {
    const std::string what = describe_exception(std::current_exception());
    report_connection_error(what);
    return failure_reply(request, what);
  }
}

Reply failure_reply(const Request& request, std::string_view what) {
  Reply reply;
  if (is_decision(request)) {
    reply = names_remote_provider(request) ? error_response(502, "backend_error", what)
                                           : error_response(500, "scoring_failed", "scoring failed: " + std::string(what));
  } else if (is_preload(request)) {
    reply = error_response(500, "load_failed", "failed to load: " + std::string(what));
  } else {
    reply = error_response(500, "internal", "internal error: " + std::string(what));
  }
  reply.keep_alive(false);
  return reply;
}

void detail::set_route_fault_for_tests(std::function<void(const Request&)> fault) { route_fault() = std::move(fault); }

}  // namespace hemlat::app
