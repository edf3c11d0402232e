// The exchange both remote providers share: one POST of a JSON body with a bearer token, the
// reply read whole as UTF-8 (at most 10 MiB) and parsed as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/decision.h"
#include "core/error.h"
#include "json/value.h"

namespace hemlat {

struct ProviderReply {
  std::uint16_t status = 0;
  json::Value body;  // the parsed body; an empty object when the body is not JSON
};

// A reply as received: `status` and `body` parsed as JSON; a body that is not JSON reads as an
// empty object (the parse error is dropped). Never fails.
ProviderReply read_provider_reply(std::uint16_t status, std::string_view body);

// Sends the request with a fresh client (proxies from the environment; every status is a reply)
// under a whole-exchange limit of `timeout_secs` seconds, 0 meaning 1. Failures to send, to
// receive or to read the body (too long, not UTF-8, the limit) are External with the client's
// error.
Result<ProviderReply> post_json_with_bearer(const std::string& url, const std::string& token,
                                            std::string body, std::uint32_t timeout_secs);

// The compact text of {"model": model, "questions": questions_to_wire_json(questions), "state": state}.
std::string decision_request_body(const std::string& model, const json::Value& state,
                                  const std::vector<Question>& questions);

// The `model` of a decision: the payload's "model" when it is a text, else `fallback`.
std::string reply_model(const json::Value& payload, const std::string& fallback);

}  // namespace hemlat
