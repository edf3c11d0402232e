// The gateway's connection handling on arbitrary bytes. One gateway state (pell, dorra and nubo
// on the generated test graphs) serves the whole run; each input is written to a fresh loopback
// connection served by serve_connection, the sending side is shut, and everything the gateway
// writes back is read until it closes. The connection must end within a bound, release its
// share of the state, and answer only with well-formed HTTP/1 responses carrying JSON bodies.
// A decision it answers must hold one answer per asked question, each of the asked kind, with
// probabilities, confidences and noul values in [0, 1] and a score within its levels.
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model_cache.h"
#include "core/registry.h"
#include "gateway/app_state.h"
#include "gateway/connection.h"
#include "hub/cache.h"
#include "hub/hub_settings.h"
#include "json/parse.h"
#include "json/write.h"
#include "models/dorra/model.h"
#include "models/pell/model.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Longer than any well-behaved exchange of one input takes, even on a loaded machine.
constexpr auto kConnectionBound = std::chrono::seconds(20);
// The model work (see model_rows) one input may ask for, a few seconds of processor time in the
// fuzz build. The work of a large choice is all its pairs, which takes longer than the bound
// allows: such an input is not sent.
constexpr std::size_t kRowBudget = 5000;

// Runs with stderr discarded (-close_fd_mask=2, the gateway reports every failed connection
// there), so failures are told on stdout as well.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
  for (std::FILE* f : {stdout, stderr}) {
    std::fprintf(f, "gateway fuzz: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::fflush(f);
  }
  std::abort();
}

struct Gateway {
  Gateway() {
    ::setenv("HEMLAT_NO_PROGRESS", "1", 1);
    ::unsetenv("DORRA_ONNX_FILE");
    // No request may leave the machine: no credentials, and every remote address is a closed port.
    for (const char* name : {"OPENROUTER_API_KEY", "CLOUDFLARE_AUTH_TOKEN", "CLOUDFLARE_API_KEY", "CLOUDFLARE_ACCOUNT_ID",
                             "NO_PROXY", "no_proxy"})
      ::unsetenv(name);
    for (const char* name : {"OPENROUTER_BASE_URL", "CLOUDFLARE_BASE_URL", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                             "http_proxy", "ALL_PROXY", "all_proxy"})
      ::setenv(name, "http://127.0.0.1:9", 1);
    cache.install_nubo();
    hemlat::hub::set_cache_dir_override(cache.root().string());
    hemlat::hub::set_hub_address("http://127.0.0.1:9");
    auto pell = hemlat::pell::pell_load();
    auto dorra = hemlat::dorra::dorra_load();
    if (!pell) fail("pell load failed", pell.error().joined());
    if (!dorra) fail("dorra load failed", dorra.error().joined());
    state = std::make_shared<hemlat::app::AppState>(std::move(*pell), std::move(*dorra));
    hemlat::app::set_model_status(*state, "pell", hemlat::app::kStatusReady);
    hemlat::app::set_model_status(*state, "dorra", hemlat::app::kStatusReady);
    hemlat::app::set_model_status(*state, "nubo", hemlat::app::kStatusNotLoaded);
  }

  hemlat::testing::ModelCache cache;
  std::shared_ptr<hemlat::app::AppState> state;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

bool iequals_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) != lower_prefix[i]) return false;
  return true;
}

// The bodies of the requests in `bytes`, in order, as an HTTP/1 parser reads them, up to the
// first request that does not read whole. The gateway answers requests in this order. A body
// over the gateway's limit ends the list as well: the gateway refuses it (413) and closes, and
// the parser, which sets aside the declared length before the body comes, never sets aside more.
std::vector<std::string> request_bodies(std::string_view bytes) {
  std::vector<std::string> bodies;
  while (!bytes.empty()) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(hemlat::app::kBodyLimit);
    error_code ec;
    std::size_t used = 0;
    while (!ec && !parser.is_done() && used < bytes.size())
      used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || !parser.is_done()) break;
    bodies.push_back(std::move(parser.get().body()));
    bytes.remove_prefix(used);
  }
  return bodies;
}

// The model work the decisions of `bodies` ask for, in units of one of dorra's pairwise rows
// (the cheapest): a dorra choice of n > 2 options runs n(n-1)/2 rows, a pell row (an option or
// a level) costs about kPellRow units and a nubo row (a question) kNuboRow. Encoding the state
// costs a unit per kStateBytesPerUnit bytes of it, once per request for dorra, once per row for
// pell (the state is encoded again with every option) and nubo (each prompt holds it).
constexpr std::size_t kPellRow = 170;
constexpr std::size_t kNuboRow = 400;
constexpr std::size_t kStateBytesPerUnit = 12;
std::size_t model_rows(const std::vector<std::string>& bodies) {
  std::size_t rows = 0;
  for (const std::string& text : bodies) {
    auto body = hemlat::json::parse(text);
    const hemlat::json::Value* questions = body ? body->find("questions") : nullptr;
    if (questions == nullptr || !questions->is_object()) continue;
    const hemlat::json::Value* model = body->find("model");
    const std::string_view family = hemlat::local_model_family(hemlat::resolve_model_alias(
        model != nullptr && model->is_string() ? std::string_view(model->as_string()) : "pell-1.0.0"));
    const hemlat::json::Value* state_value = body->find("state");
    const std::size_t state =
        (state_value != nullptr ? hemlat::json::write_compact(*state_value).size() : 0) / kStateBytesPerUnit;
    if (family == "dorra") rows += state;
    for (const auto& [name, question] : questions->as_object()) {
      const hemlat::json::Value* criteria = question.find("criteria");
      std::size_t n = 2;
      if (criteria != nullptr && criteria->is_object()) n = std::max(n, criteria->as_object().size());
      if (criteria != nullptr && criteria->is_array()) n = std::max(n, criteria->as_array().size());
      if (family == "dorra") rows += n * (n - 1) / 2;
      else if (family == "nubo") rows += kNuboRow + state;
      else rows += n * (kPellRow + state);
    }
  }
  return rows;
}

bool is_unit(const hemlat::json::Value* v) {
  const auto f = v != nullptr ? v->as_f64() : std::nullopt;
  return f && *f >= 0 && *f <= 1;
}

// Checks the meaning of a decision reply against the request that asked it: one answer per
// asked question and of its kind, numbers in their ranges.
void check_decision(const hemlat::json::Value& reply, std::string_view request_body, std::string_view all) {
  auto request = hemlat::json::parse(request_body);
  const hemlat::json::Value* asked = request ? request->find("questions") : nullptr;
  const hemlat::json::Value* answers = reply.find("answers");
  if (asked == nullptr || !asked->is_object() || answers == nullptr || !answers->is_object())
    fail("a decision reply to a request without questions, or without answers", all);
  if (answers->as_object().size() != asked->as_object().size()) fail("not one answer per question", all);
  for (const auto& [name, question] : asked->as_object()) {
    const hemlat::json::Value* answer = answers->find(name);
    if (answer == nullptr) fail("an asked question without an answer", name);
    // The kind asked when "type" is a text, else the one inferred from the other members.
    const hemlat::json::Value* kind_value = answer->find("type");
    const std::string* kind = kind_value != nullptr ? kind_value->if_string() : nullptr;
    const hemlat::json::Value* asked_kind = question.find("type");
    if (kind == nullptr || (*kind != "noul" && *kind != "choice" && *kind != "score") ||
        (asked_kind != nullptr && asked_kind->is_string() && asked_kind->as_string() != *kind))
      fail("an answer of another kind", name);
    if (*kind == "noul") {
      if (!is_unit(answer->find("noul"))) fail("a noul answer outside [0, 1]", all);
      continue;
    }
    if (!is_unit(answer->find("confidence"))) fail("a confidence outside [0, 1]", all);
    const hemlat::json::Value* probabilities = answer->find("probabilities");
    if (probabilities == nullptr || !probabilities->is_object()) fail("an answer without probabilities", all);
    for (const auto& [key, p] : probabilities->as_object())
      if (!is_unit(&p)) fail("a probability outside [0, 1]", all);
    if (*kind == "choice") {
      const hemlat::json::Value* choice = answer->find("choice");
      const std::string* chosen = choice != nullptr ? choice->if_string() : nullptr;
      const bool none = chosen != nullptr && chosen->empty() && probabilities->as_object().empty();
      if (chosen == nullptr || (!none && probabilities->find(*chosen) == nullptr)) fail("a choice of no option", all);
      continue;
    }
    const hemlat::json::Value* legend = answer->find("legend");
    if (legend == nullptr || !legend->is_object()) fail("a score answer without a legend", all);
    for (const auto& [key, p] : probabilities->as_object())
      if (legend->find(key) == nullptr) fail("a score level without a legend", all);
    const auto score = answer->find("score") != nullptr ? answer->find("score")->as_f64() : std::nullopt;
    const double top = legend->as_object().empty() ? 0.0 : static_cast<double>(legend->as_object().size() - 1);
    if (!score || *score < 0 || *score > top) fail("a score outside its levels", all);
  }
}

// Checks that `reply` is a sequence of complete responses: a status line, headers, and for every
// final response a content-length and, unless it answers a HEAD request, that many bytes of a
// JSON object. (A body is JSON and so never starts with "HTTP/": that tells a HEAD reply.) The
// n-th final response answers the request whose body is `requests[n]`; a decision it carries is
// checked against that request.
void check_replies(std::string_view reply, const std::vector<std::string>& requests) {
  std::size_t answered = 0;
  std::string_view rest = reply;
  while (!rest.empty()) {
    if (!rest.starts_with("HTTP/1.1 ") && !rest.starts_with("HTTP/1.0 ")) fail("reply without an HTTP/1 status line", reply);
    unsigned status = 0;
    const auto [end, ec] = std::from_chars(rest.data() + 9, rest.data() + rest.size(), status);
    if (ec != std::errc() || end != rest.data() + 12 || status < 100 || status > 599 || rest.size() < 13 || rest[12] != ' ')
      fail("reply with a malformed status", reply);
    const std::size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) fail("reply head not terminated", reply);
    const std::string_view head = rest.substr(0, head_end + 2);
    rest.remove_prefix(head_end + 4);
    if (status == 100) continue;
    std::optional<std::size_t> length;
    for (std::size_t at = head.find("\r\n"); at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
      const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (!iequals_prefix(line, "content-length: ")) continue;
      std::size_t n = 0;
      const auto [e, err] = std::from_chars(line.data() + 16, line.data() + line.size(), n);
      if (err != std::errc() || e != line.data() + line.size() || length) fail("reply with a bad content-length", reply);
      length = n;
    }
    if (!length) fail("final reply without a content-length", reply);
    const std::size_t request = answered++;
    if (rest.empty() || rest.starts_with("HTTP/")) continue;  // a reply to HEAD
    if (rest.size() < *length) fail("reply body cut short", reply);
    auto body = hemlat::json::parse(rest.substr(0, *length));
    if (!body || !body->is_object()) fail("reply body is not a JSON object", reply);
    // Only a decision has "answers" (health has "status", a preload "models").
    if (status == 200 && body->find("answers") != nullptr) {
      if (request >= requests.size()) fail("a decision reply to no request", reply);
      check_decision(*body, requests[request], reply);
    }
    rest.remove_prefix(*length);
  }
}

asio::awaitable<void> send_all(tcp::socket& client, std::string_view bytes, bool& sent) {
  error_code ec;
  // The gateway may close a connection it refuses before taking every byte.
  co_await asio::async_write(client, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  client.shutdown(tcp::socket::shutdown_send, ec);
  sent = true;
}

asio::awaitable<void> receive_all(tcp::socket& client, std::string& reply, error_code& end, bool& received) {
  co_await asio::async_read(client, asio::dynamic_buffer(reply), asio::redirect_error(asio::use_awaitable, end));
  received = true;
}

// One for the whole run, made before the first input (loading the models takes a while). A
// function's static, so that it goes at exit before the ONNX Runtime environment it made.
Gateway* gateway = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Gateway g;
  gateway = &g;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Gateway& g = *gateway;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> requests = request_bodies(bytes);
  if (model_rows(requests) > kRowBudget) return 0;

  // Accepted and connected asynchronously: libFuzzer's timer signal would interrupt a blocking
  // connect.
  tcp::socket client(g.io), server(g.io);
  bool served = false, sent = false, received = false;
  std::string reply;
  error_code end, ec;
  g.acceptor.async_accept(server, [&](error_code accepted) {
    if (accepted) fail("cannot accept a loopback connection: " + accepted.message());
    asio::co_spawn(g.io, hemlat::app::serve_connection(std::move(server), g.state), [&](std::exception_ptr e) {
      if (e) fail("serve_connection let an exception out");
      served = true;
    });
  });
  client.async_connect(g.acceptor.local_endpoint(), [&](error_code connected) {
    if (connected) fail("cannot open a loopback connection: " + connected.message());
    asio::co_spawn(g.io, send_all(client, bytes, sent), asio::detached);
    asio::co_spawn(g.io, receive_all(client, reply, end, received), asio::detached);
  });
  g.io.restart();
  g.io.run_for(kConnectionBound);
  if (!served) fail("the gateway still serves the connection after the bound", reply);
  if (!sent || !received) fail("the client still waits after the bound", reply);
  if (g.state.use_count() != 1) fail("a finished connection still holds the gateway state");
  // The gateway closes by shutting its side after the last reply; a reset is acceptable only
  // when nothing was answered (a refused HTTP/2 preface or a malformed first request).
  if (end != asio::error::eof && !reply.empty()) fail(("connection ended by " + end.message()).c_str(), reply);
  check_replies(reply, requests);
  // The client closed first, so its side would wait in TIME_WAIT for a minute; at thousands of
  // inputs a second that exhausts the local ports. Everything is read: reset instead.
  client.set_option(asio::socket_base::linger(true, 0), ec);
  return 0;
}
