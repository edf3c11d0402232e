/*
 * Sends a request's questions to Cloudflare and reads the answers. cloudflare_decide checks the
 * credentials and the model id before anything is sent, then builds the URL from the base URL and
 * the whole id. It posts the shared decision body, with the id's last piece as "model", and passes
 * the reply to cloudflare_reply_decision. That function turns the status, the "success" flag and
 * the payload into a Decision or an error. cloudflare_error_message supplies the message for both
 * failure paths.
 */
#include "remote/cloudflare.h"

#include <optional>
#include <string_view>

#include "core/wire.h"
#include "remote/exchange.h"
#include "remote/slash_searcher.h"

namespace hemlat {

namespace {

// Characters a URL path segment may hold unescaped: unreserved, sub-delims, ":" and "@".
bool is_segment_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Characters outside this set, including "%", "?", "#" and every non-ASCII byte, make the id
  // rejected rather than escaped.
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// True when the model id can go into the request path as it is: no "." or ".." piece and no
// character that would need escaping. (The id's own "/" separators stay path separators.)
bool is_plain_path(std::string_view id) {
  // Empty pieces, as in "a//b" or a leading "/", pass this check. A trailing "/" is rejected by
  // the caller's last-piece test instead.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = id.find('/', start);
    const std::string_view piece =
        id.substr(start, slash == std::string_view::npos ? id.npos : slash - start);
    if (piece == "." || piece == "..") return false;
    for (char c : piece) {
      if (!is_segment_char(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Error cloudflare_error_message(const json::Value& body, std::uint16_t status) {
  std::string message;
  const json::Value* errors = body.find("errors");
  // A missing, non-array or empty "errors", or a first element without a string "message", leaves
  // the message empty.
  if (const json::Array* list = errors != nullptr ? errors->if_array() : nullptr;
      list != nullptr && !list->empty()) {
    const json::Value* m = list->front().find("message");
    if (const std::string* text = m != nullptr ? m->if_string() : nullptr) message = *text;
  }
  return Error::remote("Cloudflare", status, std::move(message));
}

Result<Decision> cloudflare_decide(const CloudflareConfig& config, const json::Value& state,
                                   const std::vector<Question>& questions) {
  // The account is checked before the token, so when both are missing the error names both
  // variables.
  if (config.account_id.empty()) {
    return std::unexpected(Error::missing_auth("CLOUDFLARE_ACCOUNT_ID / " + config.token_var));
  }
  if (config.token.empty()) return std::unexpected(Error::missing_auth(config.token_var));

  const std::string& id = config.model;
  const std::optional<std::size_t> last_slash = slash_searcher(id).next_back();
  // This is the text after the final "/", or the whole id when there is none: "a/b/c" sends "c" as
  // the model.
  const std::string last_piece = last_slash ? id.substr(*last_slash + 1) : id;
  if (last_piece.empty() || !is_plain_path(id)) return std::unexpected(Error::unknown_model(id));

  // Trailing slashes are stripped so a base URL with or without them gives one "/" before the id.
  std::string_view base = config.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + 1 + id.size());
  url.append(base).append("/").append(id);

  auto reply = post_json_with_bearer(url, config.token, decision_request_body(last_piece, state, questions),
                                     config.timeout_secs);
  // A client failure is passed through unchanged; it is already External.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return cloudflare_reply_decision(*reply, config.model, questions);
}

Result<Decision> cloudflare_reply_decision(const ProviderReply& reply, const std::string& model,
                                           const std::vector<Question>& questions) {
  if (reply.status != 200) return std::unexpected(cloudflare_error_message(reply.body, reply.status));
  const json::Value* success = reply.body.find("success");
  // Only an explicit false fails the reply. A missing or non-boolean "success" is accepted, and
  // the failure is reported with status 200.
  if (success != nullptr && success->is_bool() && !success->as_bool()) {
    return std::unexpected(cloudflare_error_message(reply.body, 200));
  }
  const json::Value* result = reply.body.find("result");
  // A reply without "result" is read from the body itself.
  const json::Value& payload = result != nullptr ? *result : reply.body;
  auto answers = read_answers(payload, questions);
  // The reading error's display text is prefixed, and the error becomes Wire.
  if (!answers) return std::unexpected(Error::wire("cloudflare response: " + answers.error().display()));

  Decision decision;
  decision.usage = read_usage(payload);
  decision.model = reply_model(payload, model);
  decision.backend = "cloudflare";
  decision.answers = std::move(*answers);
  return decision;
}

}  // namespace hemlat
