// The Cloudflare provider: answers a request's questions through Cloudflare's per-account
// model-run endpoint.
#pragma once

#include <cstdint>
#include <vector>

#include "core/decision.h"
#include "core/error.h"
#include "json/value.h"
#include "remote/exchange.h"
#include "remote/settings.h"

namespace hemlat {

// Posts {"model": last piece of the id, "questions", "state"} to `config.base_url` (trailing "/"
// removed) + "/" + the whole model id, with the token as bearer token, and reads the answers,
// usage and model of a 200 reply from its "result" (or from the body when there is no
// "result"). Blocks like `openrouter_decide` and shares nothing with other calls. Failures:
//   MissingAuth   no account ("CLOUDFLARE_ACCOUNT_ID / {token_var} is not set"), else no token
//                 ("{token_var} is not set"); nothing is sent
//   UnknownModel  a model id that ends in "/", has a "." or ".." piece, or holds a character a
//                 path segment may not hold unescaped; nothing is sent
//   External      sending, receiving or reading the reply failed (the client's error)
//   Remote        any status but 200, or a 200 whose "success" is false: see cloudflare_error_message
//   Wire          a 200 reply whose answers do not read: "cloudflare response: {reason}"
// The token never appears in an error.
Result<Decision> cloudflare_decide(const CloudflareConfig& config, const json::Value& state,
                                   const std::vector<Question>& questions);

// The decision of a received reply, as cloudflare_decide makes it: the Remote and Wire failures
// above; `model` is the decision's model when the payload names none.
Result<Decision> cloudflare_reply_decision(const ProviderReply& reply, const std::string& model,
                                           const std::vector<Question>& questions);

// The Remote error ("Cloudflare", `status`) of a failed reply; its message is the "message" text
// of the first element of the body's "errors" array, or "" when there is none.
Error cloudflare_error_message(const json::Value& body, std::uint16_t status);

}  // namespace hemlat
