/*
 * Turns a parsed JSON body into a DecisionRequest and calls a remote provider for one.
 * decision_provider and read_decision_request resolve model and provider with resolve_backend from
 * the same members and the same default model. So the first tells, without taking anything from
 * the body, which provider the second picks when no overrides are given. remote_decide builds the
 * provider's settings from the environment and blocks on its client.
 */
#include "decision_request.h"

#include "core/narrow.h"
#include "core/registry.h"
#include "questions.h"
#include "remote/cloudflare.h"
#include "remote/openrouter.h"

namespace hemlat::app {
namespace {

// The member `key` when `body` is an object holding a string there.
std::optional<std::string> string_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::optional<std::string> decision_provider(const json::Value& body) {
  auto backend = resolve_backend(string_member(body, "provider"), string_member(body, "model").value_or(kDefaultModel));
  if (!backend) return std::nullopt;
  return std::move(backend->first);
}

std::expected<DecisionRequest, std::string> read_decision_request(json::Value body,
                                                                  const std::optional<std::string>& model_override,
                                                                  const std::optional<std::string>& provider_override) {
  const std::string model = model_override ? *model_override : string_member(body, "model").value_or(kDefaultModel);
  const std::optional<std::string> provider = provider_override ? provider_override : string_member(body, "provider");
  auto backend = resolve_backend(provider, model);
  if (!backend) return std::unexpected(std::move(backend.error()));

  json::Object* members = body.is_object() ? &body.as_object() : nullptr;
  // The default iterator is never used: the || below tests members first, so state is compared
  // with end() only when members is set.
  auto state = members ? members->find("state") : json::Object::iterator{};
  if (members == nullptr || state == members->end()) return std::unexpected("missing \"state\"");

  auto questions = members->find("questions");
  if (questions == members->end()) return std::unexpected("missing \"questions\" object");
  // The questions member is moved into parse_questions and left moved-from in body; nothing reads
  // it afterwards.
  auto parsed = parse_questions(std::move(questions->second));
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  DecisionRequest request;
  request.provider = std::move(backend->first);
  request.model = std::move(backend->second);
  request.questions = std::move(*parsed);
  if (const json::Value* t = body.find("temperature"); t != nullptr && t->is_number()) {
    // A number that as_f64 cannot give leaves temperature unset rather than failing the request.
    if (auto value = t->as_f64()) request.temperature = narrow_to_float(*value);
  }
  request.state = std::move(state->second);
  return request;
}

Result<Decision> remote_decide(const std::string& provider, const std::string& model,
                               const std::optional<std::string>& key_var, const json::Value& state,
                               const std::vector<Question>& questions) {
  if (provider == kProviderCloudflare)
    return cloudflare_decide(cloudflare_config_from_env(model, key_var), state, questions);
  // Every provider other than cloudflare takes the OpenRouter path.
  return openrouter_decide(openrouter_config_from_env(model, key_var), state, questions);
}

}  // namespace hemlat::app
