// The decision request as the ask command and the gateway's decision route read it, and the call
// of a remote provider that both make.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/decision.h"
#include "core/error.h"
#include "json/value.h"

namespace hemlat::app {

inline constexpr const char* kDefaultModel = "pell-1.0.0";

// A request whose backend is resolved and whose questions are parsed.
struct DecisionRequest {
  std::string provider;  // "local", "openrouter" or "cloudflare"
  std::string model;     // the resolved model id
  json::Value state;
  std::vector<Question> questions;
  std::optional<float> temperature;  // the request's "temperature" rounded to 32 bits
};

// Reads the members of `body` (none when it is not an object; a member of another JSON type
// than expected counts as absent), in this order, stopping at the first failure:
//   model and provider ("pell-1.0.0" and none by default; an override, even empty, replaces
//   the member), resolved with resolve_backend (its message on failure); "state" (failure
//   "missing \"state\""); "questions" (failure "missing \"questions\" object", or the message
//   of parse_questions); "temperature" (a number read as a 64-bit float, else none).
// The state is moved out of `body`.
std::expected<DecisionRequest, std::string> read_decision_request(json::Value body,
                                                                  const std::optional<std::string>& model_override = {},
                                                                  const std::optional<std::string>& provider_override = {});

// The provider ("local", "openrouter" or "cloudflare") that read_decision_request resolves for
// the "model" and "provider" members of `body`, or none when they do not resolve.
std::optional<std::string> decision_provider(const json::Value& body);

// Asks the remote provider `provider` ("openrouter" or "cloudflare") with its settings built from
// the environment for `model` (the key or token from `key_var` when given, else the provider's
// default variables). No temperature is sent. Blocks for the whole exchange.
Result<Decision> remote_decide(const std::string& provider, const std::string& model,
                               const std::optional<std::string>& key_var, const json::Value& state,
                               const std::vector<Question>& questions);

}  // namespace hemlat::app
