// The OpenRouter provider: answers a request's questions through OpenRouter's decisions endpoint.
#pragma once

#include <string_view>
#include <vector>

#include "core/decision.h"
#include "core/error.h"
#include "http/client.h"
#include "json/value.h"
#include "remote/exchange.h"
#include "remote/settings.h"

namespace hemlat {

// Adds "Authorization: Bearer {token}". A token that is not a valid header value (a line break,
// for one) makes sending the request fail before anything goes out.
void set_bearer_authorization(http::Request& request, std::string_view token);
// Adds "Content-Type: application/json".
void set_json_content_type(http::Request& request);

// Posts {"model", "questions", "state"} to `config.base_url` with the key as bearer token and
// reads the answers, usage and model of a 200 reply. Blocks until the reply is read or the time
// limit (`timeout_secs`, 0 meaning 1) passes; shares nothing with other calls. Failures:
//   MissingAuth  the key is empty ("{key_var} is not set"); nothing is sent
//   External     sending, receiving or reading the reply failed (the client's error)
//   Remote       any status but 200: "OpenRouter", the status, the body's error.message or ""
//   Wire         a 200 reply whose answers do not read: "openrouter response: {reason}"
// The key never appears in an error.
Result<Decision> openrouter_decide(const OpenRouterConfig& config, const json::Value& state,
                                   const std::vector<Question>& questions);

// The decision of a received reply, as openrouter_decide makes it: the Remote and Wire failures
// above; `model` is the decision's model when the reply names none.
Result<Decision> openrouter_reply_decision(const ProviderReply& reply, const std::string& model,
                                           const std::vector<Question>& questions);

}  // namespace hemlat
