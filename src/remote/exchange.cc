/*
 * Holds the steps both providers share. post_json_with_bearer builds a POST with a bearer token
 * and a JSON content type, fetches the reply text under the provider body limit, and hands its
 * status and body to read_provider_reply, which parses them without failing. decision_request_body
 * builds the body that is sent, and reply_model picks the model name from the payload.
 */
#include "remote/exchange.h"

#include "core/wire.h"
#include "json/parse.h"
#include "json/write.h"
#include "remote/openrouter.h"

namespace hemlat {

Result<ProviderReply> post_json_with_bearer(const std::string& url, const std::string& token,
                                            std::string body, std::uint32_t timeout_secs) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = url;
  request.timeout_secs = timeout_secs;  // the client raises 0 to 1
  request.body = std::move(body);
  set_bearer_authorization(request, token);
  set_json_content_type(request);

  auto response = http::fetch_text(request, http::kProviderBodyLimit);
  // Only transport failures become errors. A non-200 status still comes back as a reply for the
  // provider to judge.
  if (!response) return std::unexpected(Error::external(std::move(response.error())));

  return read_provider_reply(response->head.status, response->body);
}

ProviderReply read_provider_reply(std::uint16_t status, std::string_view body) {
  ProviderReply reply;
  reply.status = status;
  auto parsed = json::parse(body);
  // A body that does not parse becomes an empty object, so the providers' lookups find nothing in
  // it instead of failing.
  reply.body = parsed ? std::move(*parsed) : json::Value(json::Object{});
  return reply;
}

std::string decision_request_body(const std::string& model, const json::Value& state,
                                  const std::vector<Question>& questions) {
  json::Object body;
  body.emplace("model", model);
  body.emplace("questions", questions_to_wire_json(questions));
  body.emplace("state", state);
  return json::write_compact(json::Value(std::move(body)));
}

std::string reply_model(const json::Value& payload, const std::string& fallback) {
  const json::Value* model = payload.find("model");
  const std::string* text = model != nullptr ? model->if_string() : nullptr;
  // A "model" that is not a string, such as a number or null, also falls back.
  return text != nullptr ? *text : fallback;
}

}  // namespace hemlat
