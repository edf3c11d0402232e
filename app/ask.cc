/*
 * Answers one decision request read from standard input and writes the response as one JSON line
 * to standard output. run_ask reads the text with read_request_text and hands it to ask_request,
 * which parses it and resolves model and provider through read_decision_request. It then takes one
 * of three paths: a local model loaded, used and dropped by answer_once; the remote provider that
 * a local model id belongs to; or the provider the request names. Every failure on the way becomes
 * a single message string, which run_ask wraps in a ChainError.
 */
#include "ask.h"

#include <cstdlib>
#include <memory>

#include "commands.h"
#include "core/registry.h"
#include "core/utf8.h"
#include "core/wire.h"
#include "decision_request.h"
#include "json/parse.h"
#include "json/write.h"
#include "models/dorra/decide.h"
#include "models/dorra/model.h"
#include "models/nubo/decide.h"
#include "models/nubo/model.h"
#include "models/pell/decide.h"
#include "models/pell/model.h"
#include "standard_output.h"

namespace hemlat::app {
namespace {

// Loads a model for one call, answers with it and releases it again, also after a failed
// decide. A load failure reads "<context>: <loader's error>: <its causes>"; a decide failure is
// the Error's display text followed by the display text of each of its causes.
template <class Load, class Decide, class Drop>
std::expected<void, std::string> answer_once(const char* context, Load load, Decide decide, Drop drop,
                                             const DecisionRequest& request, AnswerMap& answers) {
  auto model = load();
  if (!model) return std::unexpected(Error::external(std::move(model.error()).context(context)).display());
  Result<AnswerMap> decided = decide(*model, request.state, request.questions, request.temperature);
  // Drop runs before the outcome of decide is looked at, so a failed decide still releases the
  // model; the model is moved in and not touched after.
  drop(std::move(*model));
  if (!decided) return std::unexpected(Error::external(decided.error().to_chain()).display());
  answers = std::move(*decided);
  return {};
}

std::expected<void, std::string> answer_locally(const DecisionRequest& request, AnswerMap& answers) {
  const std::string_view family = local_model_family(request.model);
  if (family == "dorra")
    return answer_once("load dorra ONNX model", dorra::dorra_load, dorra::dorra_decide, dorra::dorra_drop, request,
                       answers);
  if (family == "nubo")
    return answer_once("load nubo ONNX model", nubo::nubo_load, nubo::nubo_decide, nubo::nubo_drop, request, answers);
  // Any family other than dorra or nubo takes the pell loader.
  return answer_once("load pell ONNX model", pell::pell_load, pell::pell_decide, pell::pell_drop, request, answers);
}

}  // namespace

std::string read_request_text(std::FILE* in) {
  std::string text;
  char* line = nullptr;
  std::size_t capacity = 0;
  for (;;) {
    const ssize_t n = ::getline(&line, &capacity, in);
    if (n <= 0) break;
    const std::string_view piece(line, static_cast<std::size_t>(n));
    // A line end byte never occurs inside a UTF-8 sequence, so checking line by line judges whole
    // characters; the line end itself stays in the text.
    if (!is_valid_utf8(piece)) break;
    text.append(piece);
  }
  // getline allocates and grows one buffer for all lines; it is freed once here, whatever the loop
  // ended on.
  std::free(line);
  return text;
}

std::expected<std::string, std::string> ask_request(std::string_view input, const AskCommand& command) {
  auto body = json::parse(input);
  if (!body) return std::unexpected("stdin is not a JSON request: " + body.error());
  auto request = read_decision_request(std::move(*body), command.model, command.provider);
  if (!request) return std::unexpected(std::move(request.error()));

  Decision decision;
  if (request->provider == kProviderLocal) {
    // A local request for a model id that belongs to a remote provider goes to that provider,
    // with its default key variables; the response still names "local".
    const std::string id(resolve_model_alias(request->model));
    const std::string own_provider(provider_for_model(id));
    if (own_provider == kProviderLocal) {
      if (auto done = answer_locally(*request, decision.answers); !done)
        return std::unexpected(std::move(done.error()));
    } else {
      auto remote = remote_decide(own_provider, id, std::nullopt, request->state, request->questions);
      if (!remote) return std::unexpected(remote.error().display());
      // Usage is only filled from a remote answer; a local answer leaves it as Decision
      // default-constructs it.
      decision.usage = remote->usage;
      decision.answers = std::move(remote->answers);
    }
  } else {
    // Only this path passes the --env-key name; the model id is passed as read_decision_request
    // resolved it.
    auto remote = remote_decide(request->provider, request->model, command.env_key, request->state, request->questions);
    if (!remote) return std::unexpected(remote.error().display());
    decision.usage = remote->usage;
    decision.answers = std::move(remote->answers);
  }
  // The response names the request's model as read_decision_request resolved it, not the id after
  // resolve_model_alias.
  decision.model = std::move(request->model);
  decision.backend = std::move(request->provider);
  return json::write_compact(decision_to_wire_json(std::move(decision)));
}

Chained<void> run_ask(const AskCommand& command) {
  const std::string input = read_request_text(stdin);
  auto response = ask_request(input, command);
  if (!response) return std::unexpected(ChainError(std::move(response.error())));
  response->push_back('\n');
  return write_stdout(*response);
}

}  // namespace hemlat::app
