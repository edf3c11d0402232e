/*
 * Builds and reads OpenRouter decision calls. openrouter_decide checks the key, posts the request
 * body through post_json_with_bearer and passes the reply to openrouter_reply_decision. That
 * function turns a 200 reply into a Decision and any other status into a Remote error. The two
 * header helpers add bearer and JSON content-type headers to a request. No call keeps state
 * between calls.
 */
#include "remote/openrouter.h"

#include "core/wire.h"
#include "remote/exchange.h"

namespace hemlat {

void set_bearer_authorization(http::Request& request, std::string_view token) {
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

void set_json_content_type(http::Request& request) {
  request.headers.push_back({"Content-Type", "application/json"});
}

namespace {

// The text of the body's "error"."message", or "".
std::string openrouter_error_message(const json::Value& body) {
  const json::Value* error = body.find("error");
  // Only an object "error" is searched; a string error, a non-string message or a missing one all
  // give "".
  const json::Value* message = error != nullptr && error->is_object() ? error->find("message") : nullptr;
  const std::string* text = message != nullptr ? message->if_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

}  // namespace

Result<Decision> openrouter_decide(const OpenRouterConfig& config, const json::Value& state,
                                   const std::vector<Question>& questions) {
  // Checked before the body is built, so a missing key sends nothing.
  if (config.api_key.empty()) return std::unexpected(Error::missing_auth(config.key_var));

  auto reply =
      post_json_with_bearer(config.base_url, config.api_key,
                            decision_request_body(config.model, state, questions), config.timeout_secs);
  // A transport or read failure passes through unchanged.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return openrouter_reply_decision(*reply, config.model, questions);
}

Result<Decision> openrouter_reply_decision(const ProviderReply& reply, const std::string& model,
                                           const std::vector<Question>& questions) {
  if (reply.status != 200) {
    return std::unexpected(Error::remote("OpenRouter", reply.status, openrouter_error_message(reply.body)));
  }
  // Answers are read first, so a Wire failure returns no partial decision.
  auto answers = read_answers(reply.body, questions);
  if (!answers) return std::unexpected(Error::wire("openrouter response: " + answers.error().display()));

  Decision decision;
  decision.usage = read_usage(reply.body);
  // The requested model is the fallback when the reply names none.
  decision.model = reply_model(reply.body, model);
  decision.backend = "openrouter";
  decision.answers = std::move(*answers);
  return decision;
}

}  // namespace hemlat
