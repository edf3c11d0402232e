#include "routes.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/registry.h"
#include "core/wire.h"
#include "decision_request.h"
#include "failure_report.h"
#include "json/footprint.h"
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

std::optional<Plan> plan_health(const Request&, AppState& state, std::size_t) { return health(state); }

// The request body as JSON, or the reply that refuses it; none when its value would take more
// than `max_footprint` bytes.
std::optional<std::expected<json::Value, Reply>> json_body(const Request& request, std::size_t max_footprint) {
  using Body = std::expected<json::Value, Reply>;
  if (!request.body) return Body(std::unexpect, error_response(request.body.error().status, "bad_request", request.body.error().message));
  auto parsed = json::parse(*request.body, json::in_place(*request.body, max_footprint));
  if (parsed) return Body(std::move(parsed->value));
  if (parsed.error().over_footprint) return std::nullopt;
  return Body(std::unexpect, error_response(400, "invalid_json", "invalid JSON: " + parsed.error().message));
}

// The bytes a string owns beside its own object.
std::size_t text_heap(const std::string& text) { return json::string_heap(text.size()); }

// What a checked decision request keeps while it waits for and runs its work: its state and
// questions, and for a remote provider the request text it writes (no longer than the body).
std::size_t decision_footprint(const DecisionRequest& r, std::size_t body_size) {
  std::size_t total = sizeof(DecisionRequest) + json::footprint(r.state) + text_heap(r.model) + text_heap(r.provider) +
                      json::heap_block(r.questions.capacity() * sizeof(Question));
  for (const Question& q : r.questions) {
    total += text_heap(q.name) + text_heap(q.kind) + text_heap(q.instructions);
    if (q.criteria) total += json::footprint(*q.criteria);
  }
  if (!is_local_provider(r.provider)) total += body_size;
  return total;
}

// The lane of the local model family word ("pell", "dorra" or "nubo").
WorkPlace lane_of(std::string_view family) {
  if (family == "dorra") return WorkPlace::dorra_lane;
  if (family == "nubo") return WorkPlace::nubo_lane;
  return WorkPlace::pell_lane;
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

Reply decision_reply(DecisionRequest r, std::optional<Usage> usage, AnswerMap answers) {
  Decision decision;
  decision.usage = usage;
  decision.answers = std::move(answers);
  decision.model = std::move(r.model);
  decision.backend = std::move(r.provider);
  return json_response(200, decision_to_wire_json(std::move(decision)));
}

// The blocking part of a decision: the local model's answer, or the remote provider's.
Reply decide(DecisionRequest r, AppState& state) {
  if (is_local_provider(r.provider)) {
    auto answers = decide_locally(state, r);
    if (!answers) return error_response(500, "scoring_failed", "scoring failed: " + answers.error().display());
    return decision_reply(std::move(r), std::nullopt, std::move(*answers));
  }
  auto remote = remote_decide(r.provider, r.model, std::nullopt, r.state, r.questions);
  if (!remote) return error_response(502, "backend_error", remote.error().display());
  return decision_reply(std::move(r), remote->usage, std::move(remote->answers));
}

// Built outside any coroutine, like every job (see request_runner.cc).
Work decision_work(DecisionRequest r, AppState& state, std::size_t holds) {
  const WorkPlace place = is_local_provider(r.provider) ? lane_of(local_model_family(r.model)) : WorkPlace::shared_pool;
  return Work{place, [r = std::move(r), &state]() mutable { return decide(std::move(r), state); }, holds};
}

std::optional<Plan> plan_decision(const Request& request, AppState& state, std::size_t max_footprint) {
  auto body = json_body(request, max_footprint);
  if (!body) return std::nullopt;
  if (!*body) return std::move(body->error());
  auto r = read_decision_request(std::move(**body));
  if (!r) return error_response(400, "invalid_request", r.error());
  const std::size_t holds = decision_footprint(*r, request.body->size());
  return decision_work(std::move(*r), state, holds);
}

// A preload's entries that name local models, as sent and resolved, in order, and the reply
// that refuses the first other entry, if any.
struct PreloadList {
  std::vector<std::pair<std::string, std::string>> entries;
  std::optional<Reply> refusal;
};

// Makes the entries ready one after another; the first failed load ends the list.
Reply run_preload(PreloadList list, AppState& state) {
  for (const auto& [name, id] : list.entries) {
    if (auto ready = preload_local_model(state, id); !ready)
      return error_response(500, "load_failed", "failed to load " + name + ": " + ready.error().display());
  }
  if (list.refusal) return std::move(*list.refusal);
  json::Object reply;
  reply.emplace("models", model_status_json(state));
  return json_response(200, reply);
}

std::function<void(const Request&)>& route_fault() {
  static std::function<void(const Request&)> fault;
  return fault;
}

// Whether a decision body names a remote provider; a body that cannot be read names none.
bool names_remote_provider(const Request& request) {
  if (!request.body) return false;
  const auto body = json::parse(*request.body);
  if (!body) return false;
  const auto provider = decision_provider(*body);
  return provider && !is_local_provider(*provider);
}

// The plan with the test fault applied: inside the work when there is work, else now.
Plan with_route_fault(Plan plan, const Request& request) {
  if (Work* work = std::get_if<Work>(&plan)) {
    work->job = [fault = route_fault(), request = request, job = std::move(work->job)]() mutable {
      fault(request);
      return job();
    };
    return plan;
  }
  route_fault()(request);
  return plan;
}

std::optional<Plan> plan_preload(const Request& request, AppState& state, std::size_t max_footprint) {
  auto body = json_body(request, max_footprint);
  if (!body) return std::nullopt;
  if (!*body) return std::move(body->error());
  const json::Value* models = (*body)->find("models");
  if (models == nullptr || !models->is_array())
    return error_response(400, "invalid_request", "missing \"models\" list");
  PreloadList list;
  bool loads_nubo = false;
  for (const json::Value& entry : models->as_array()) {
    if (!entry.is_string()) {
      list.refusal = error_response(400, "invalid_request", "models entries must be strings");
      break;
    }
    const std::string& name = entry.as_string();
    const std::string_view id = resolve_model_alias(name);
    if (provider_for_model(id) != kProviderLocal) {
      list.refusal = error_response(400, "unknown_model", "cannot preload model \"" + name + "\"");
      break;
    }
    loads_nubo = loads_nubo || local_model_family(id) == "nubo";
    list.entries.emplace_back(name, std::string(id));
  }
  // Making pell or dorra ready only records it, which needs no lane.
  if (!loads_nubo) return run_preload(std::move(list), state);
  std::size_t holds = json::heap_block(list.entries.capacity() * sizeof(list.entries[0]));
  for (const auto& [name, id] : list.entries) holds += text_heap(name) + text_heap(id);
  return Work{WorkPlace::nubo_lane, [list = std::move(list), &state]() mutable { return run_preload(std::move(list), state); },
              holds};
}

std::optional<Plan> plan_not_found(const Request&, AppState&, std::size_t) {
  return error_response(404, "not_found", "not found");
}

// What each route does and whether it reads a body or can block; any other request is 404.
struct Route {
  std::string_view method;
  std::string_view path;
  bool reads_body;
  bool blocks;
  std::optional<Plan> (*plan)(const Request&, AppState&, std::size_t max_footprint);
};

constexpr Route kRoutes[] = {
    {"GET", "/healthz", false, false, plan_health},
    {"POST", "/v1/lumaro", true, true, plan_decision},
    {"POST", "/v1/preload", true, true, plan_preload},
};
constexpr Route kNotFound{"", "", false, false, plan_not_found};

const Route& find_route(std::string_view method, std::string_view target) {
  const std::string_view path = target_path(target);
  for (const Route& route : kRoutes)
    if (route.method == method && route.path == path) return route;
  return kNotFound;
}

}  // namespace

bool route_reads_body(std::string_view method, std::string_view target) { return find_route(method, target).reads_body; }

bool route_blocks(std::string_view method, std::string_view target) { return find_route(method, target).blocks; }

std::optional<Plan> plan_request_within(const Request& request, AppState& state, std::size_t max_footprint) {
  std::optional<Plan> plan = find_route(request.method, request.target).plan(request, state, max_footprint);
  if (plan && route_fault()) return with_route_fault(std::move(*plan), request);
  return plan;
}

Plan plan_request(const Request& request, AppState& state) {
  return std::move(*plan_request_within(request, state, std::numeric_limits<std::size_t>::max()));
}

Reply handle_request(const Request& request, AppState& state) {
  try {
    Plan plan = plan_request(request, state);
    if (Work* work = std::get_if<Work>(&plan)) return work->job();
    return std::move(std::get<Reply>(plan));
  } catch (...) {
    const std::string what = describe_exception(std::current_exception());
    report_connection_error(what);
    return failure_reply(request, what);
  }
}

FailureKind failure_kind(std::string_view method, std::string_view target, WorkPlace place) {
  const Route& route = find_route(method, target);
  if (route.plan == plan_decision)
    return place == WorkPlace::shared_pool ? FailureKind::remote_decision : FailureKind::local_decision;
  if (route.plan == plan_preload) return FailureKind::preload;
  return FailureKind::other;
}

FailureKind failure_kind(const Request& request) {
  const Route& route = find_route(request.method, request.target);
  if (route.plan == plan_decision)
    return names_remote_provider(request) ? FailureKind::remote_decision : FailureKind::local_decision;
  if (route.plan == plan_preload) return FailureKind::preload;
  return FailureKind::other;
}

Reply failure_reply(FailureKind kind, std::string_view what) {
  Reply reply;
  switch (kind) {
    case FailureKind::local_decision:
      reply = error_response(500, "scoring_failed", "scoring failed: " + std::string(what));
      break;
    case FailureKind::remote_decision:
      reply = error_response(502, "backend_error", what);
      break;
    case FailureKind::preload:
      reply = error_response(500, "load_failed", "failed to load: " + std::string(what));
      break;
    case FailureKind::other:
      reply = error_response(500, "internal", "internal error: " + std::string(what));
      break;
  }
  reply.keep_alive(false);
  return reply;
}

Reply failure_reply(const Request& request, std::string_view what) { return failure_reply(failure_kind(request), what); }

void detail::set_route_fault_for_tests(std::function<void(const Request&)> fault) { route_fault() = std::move(fault); }

}  // namespace hemlat::app
