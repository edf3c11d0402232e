// The gateway's shared state and routes without sockets: each request is a plain value handed to
// handle_request, with pell and dorra loaded from a generated cache. Last, serve_connection on
// in-process loopback connections: clients that end early, and where requests wait and run.
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/model_cache.h"
#include "core/wire.h"
#include "decision_request.h"
#include "fakes/fake_http_server.h"
#include "gateway/app_state.h"
#include "gateway/connection.h"
#include "gateway/routes.h"
#include "hub/cache.h"
#include "hub/hub_settings.h"
#include "json/parse.h"
#include "json/write.h"
#include "models/dorra/decide.h"
#include "models/pell/decide.h"
#include "questions.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace hemlat::app {
namespace {

using fakes::FakeReply;
using namespace std::chrono_literals;

constexpr const char* kFresh = R"({"dorra":"ready","nubo":"not_loaded","pell":"ready"})";

Request get(std::string target) { return Request{"GET", std::move(target), std::string()}; }
Request post(std::string target, std::string body) { return Request{"POST", std::move(target), std::move(body)}; }

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::clear_proxy_env(env_);
    env_.set("HEMLAT_NO_PROGRESS", "1");
    env_.unset("DORRA_ONNX_FILE");
    hub::set_cache_dir_override(cache_.root().string());
    hub::set_hub_address("http://127.0.0.1:9");
    auto pell_model = pell::pell_load();
    auto dorra_model = dorra::dorra_load();
    ASSERT_TRUE(pell_model) << pell_model.error().joined();
    ASSERT_TRUE(dorra_model) << dorra_model.error().joined();
    state_ = std::make_shared<AppState>(std::move(*pell_model), std::move(*dorra_model), sizes());
    set_model_status(*state_, "pell", kStatusReady);
    set_model_status(*state_, "dorra", kStatusReady);
    set_model_status(*state_, "nubo", kStatusNotLoaded);
  }
  void TearDown() override {
    hub::detail::clear_cache_dir_override_for_tests();
    hub::set_hub_address(hub::kDefaultHubAddress);
  }

  // The sizes of the state's pool and admission bound.
  virtual SchedulerSizes sizes() const { return {}; }

  Reply handle(const Request& r) { return handle_request(r, *state_); }
  std::string statuses() { return json::write_compact(model_status_json(*state_)); }

  // Checks the status and the exact body of a reply, and its one header of our own.
  static void expect_reply(const Reply& reply, unsigned status, const std::string& body) {
    EXPECT_EQ(reply.result_int(), status);
    EXPECT_EQ(reply.body(), body);
    EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
  }
  static std::string error_body(const std::string& code, const std::string& message) {
    json::Object o{{"code", json::Value(code)}, {"error", json::Value(message)}};
    return json::write_compact(json::Value(std::move(o)));
  }

  hemlat::testing::EnvGuard env_;
  hemlat::testing::ModelCache cache_;
  std::shared_ptr<AppState> state_;
};

TEST_F(GatewayTest, Routing) {
  const std::string health = std::string(R"({"model":"pell-1.0.0","models":)") + kFresh + R"(,"status":"ok","version":"0.1.9"})";
  const std::string not_found = error_body("not_found", "not found");
  const std::pair<Request, std::pair<unsigned, std::string>> cases[] = {
      {get("/healthz"), {200, health}},
      {get("/healthz?verbose=1&x"), {200, health}},
      {get("http://gateway:8000/healthz?x"), {200, health}},
      {get("/healthz/"), {404, not_found}},
      {get("/Healthz"), {404, not_found}},
      {Request{"HEAD", "/healthz", std::string()}, {404, not_found}},
      {get("/v1/lumaro"), {404, not_found}},
      {Request{"PUT", "/v1/preload", std::string("{}")}, {404, not_found}},
      {post("/v1/lumaro?a=b", "{}"), {400, error_body("invalid_request", "missing \"state\"")}},
      {post("/v1/preload?a=b", "{\"models\": []}"), {200, std::string(R"({"models":)") + kFresh + "}"}},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request.method + " " + request.target);
    expect_reply(handle(request), want.first, want.second);
  }
}

TEST_F(GatewayTest, RequestFailures) {
  const std::string routes[] = {"/v1/lumaro", "/v1/preload"};
  for (const auto& route : routes) {
    Request too_large{"POST", route, std::unexpected(BodyFailure{413, "request body too large"})};
    expect_reply(handle(too_large), 413, R"({"code":"bad_request","error":"request body too large"})");
    Request broken{"POST", route, std::unexpected(BodyFailure{400, "failed to read body: bad chunk"})};
    expect_reply(handle(broken), 400, error_body("bad_request", "failed to read body: bad chunk"));
    for (const char* body : {"{\"a\": ", "false0", "null(\n"}) {
      Reply r = handle(post(route, body));
      EXPECT_EQ(r.result_int(), 400u) << body;
      EXPECT_TRUE(r.body().starts_with(R"({"code":"invalid_json","error":"invalid JSON: )")) << r.body();
    }
  }
  const std::pair<std::string, std::string> decisions[] = {
      {"[]", "missing \"state\""},
      {"null\n", "missing \"state\""},
      {"true   ", "missing \"state\""},
      {R"({"provider": "x", "model": 5})", "unknown provider \"x\" (try `hemlat models`)"},
      {R"({"provider": "cloudflare", "model": "jev"})", "unknown cloudflare model \"mirrun/jev-1.13\" (try `hemlat models`)"},
      {R"({"state": 1})", "missing \"questions\" object"},
      {R"({"state": 1, "questions": {"q": {}}})", "question \"q\" missing \"type\""},
  };
  for (const auto& [body, message] : decisions)
    expect_reply(handle(post("/v1/lumaro", body)), 400, error_body("invalid_request", message));
  const std::pair<std::string, std::string> preloads[] = {
      {R"({})", error_body("invalid_request", "missing \"models\" list")},
      {R"({"models": "pell"})", error_body("invalid_request", "missing \"models\" list")},
      {R"({"models": ["pell", 3]})", error_body("invalid_request", "models entries must be strings")},
      {R"({"models": ["dorra", "jev"]})", error_body("unknown_model", "cannot preload model \"jev\"")},
      {R"({"models": ["@cf/a/b"]})", error_body("unknown_model", "cannot preload model \"@cf/a/b\"")},
  };
  for (const auto& [body, reply] : preloads) expect_reply(handle(post("/v1/preload", body)), 400, reply);
  EXPECT_EQ(statuses(), kFresh);
}

constexpr const char* kQuestions = R"({"on": {"instructions": "Is it on"}, "pick": {"criteria": {"up": "it rises", "down": "it falls"}, "instructions": "Where"}})";

TEST_F(GatewayTest, LocalDecisionsGoToTheFamilyModel) {
  const json::Value state = *json::parse(R"({"text": "switched on", "n": 2.50})");
  auto questions = *parse_questions(*json::parse(kQuestions));
  auto line = [&](const std::string& model, const Result<AnswerMap>& answers) {
    EXPECT_TRUE(answers) << answers.error().display();
    if (!answers) return std::string();
    return json::write_compact(decision_to_wire_json(Decision{std::nullopt, model, "local", *answers}));
  };
  auto pell_line = [&](const std::string& model, std::optional<float> t) {
    return line(model, pell::pell_decide(state_->pell, state, questions, t));
  };
  auto dorra_line = [&](const std::string& model, std::optional<float> t) {
    return line(model, dorra::dorra_decide(state_->dorra, state, questions, t));
  };
  ASSERT_NE(pell_line("m", std::nullopt), pell_line("m", 0.1f));
  const std::string members = std::string(R"("state": {"text": "switched on", "n": 2.50}, "questions": )") + kQuestions;
  const std::pair<std::string, std::string> cases[] = {
      {"{" + members + "}", pell_line("pell-1.0.0", std::nullopt)},
      {"{" + members + ", \"model\": 5, \"temperature\": 0.1}", pell_line("pell-1.0.0", 0.1f)},
      {"{" + members + ", \"temperature\": \"0.1\"}", pell_line("pell-1.0.0", std::nullopt)},
      {"{" + members + ", \"provider\": \"local\", \"model\": \"jev\"}", pell_line("mirrun/jev-1.13", std::nullopt)},
      {"{" + members + ", \"model\": \"dorra\", \"temperature\": 0.1}", dorra_line("dorra-1.0.0", 0.1f)},
      {"{" + members + ", \"model\": \"dorra-x\"}", dorra_line("dorra-x", std::nullopt)},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    expect_reply(handle(post("/v1/lumaro", body)), 200, want);
  }
  EXPECT_EQ(statuses(), kFresh);
}

TEST_F(GatewayTest, NuboLoadsOnFirstUseAndAgainAfterAFailure) {
  // Without its files the load fails on both routes and nubo stays unloaded.
  Reply r = handle(post("/v1/preload", R"({"models": ["nubo"]})"));
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_TRUE(r.body().starts_with(R"({"code":"load_failed","error":"failed to load nubo: load nubo ONNX model: )")) << r.body();
  const std::string ask_nubo = R"({"model": "nubo", "state": "s", "questions": {"on": {"instructions": "Is it on"}}})";
  r = handle(post("/v1/lumaro", ask_nubo));
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_TRUE(r.body().starts_with(R"({"code":"scoring_failed","error":"scoring failed: load nubo ONNX model: )")) << r.body();
  EXPECT_EQ(statuses(), kFresh);

  // A later preload tries again; the list stops at the first entry that is not local.
  cache_.install_nubo();
  expect_reply(handle(post("/v1/preload", R"({"models": ["nubo", "clef"]})")), 400,
               error_body("unknown_model", "cannot preload model \"clef\""));
  EXPECT_EQ(statuses(), R"({"dorra":"ready","nubo":"ready","pell":"ready"})");
  r = handle(post("/v1/lumaro", ask_nubo));
  EXPECT_EQ(r.result_int(), 200u) << r.body();
  EXPECT_TRUE(r.body().ends_with(R"(,"backend":"local","model":"nubo-qwen3.5-0.8b"})")) << r.body();
}

TEST_F(GatewayTest, ConcurrentNuboPreloadsBothSucceed) {
  cache_.install_nubo();
  auto preload = [this] { return preload_local_model(*state_, "nubo-qwen3.5-0.8b").has_value(); };
  auto first = std::async(std::launch::async, preload);
  auto second = std::async(std::launch::async, preload);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(state_->nubo.has_value());
  EXPECT_EQ(statuses(), R"({"dorra":"ready","nubo":"ready","pell":"ready"})");
}

// A busy model holds up only the requests that need it.
TEST_F(GatewayTest, ABusyModelBlocksOnlyItsOwnRequests) {
  std::unique_lock busy(state_->pell_mutex);
  auto health = std::async(std::launch::async, [this] { return handle(get("/healthz")).result_int(); });
  auto dorra = std::async(std::launch::async, [this] {
    return handle(post("/v1/lumaro", std::string(R"({"model": "dorra", "state": 1, "questions": )") + kQuestions + "}")).result_int();
  });
  auto pell = std::async(std::launch::async, [this] {
    return handle(post("/v1/lumaro", std::string(R"({"state": 1, "questions": )") + kQuestions + "}")).result_int();
  });
  ASSERT_EQ(health.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(dorra.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pell.wait_for(100ms), std::future_status::timeout);
  busy.unlock();
  EXPECT_EQ(health.get(), 200u);
  EXPECT_EQ(dorra.get(), 200u);
  EXPECT_EQ(pell.get(), 200u);
}

class GatewayRemote : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    env_.set("OPENROUTER_BASE_URL", server_.url("/or"));
    env_.set("OPENROUTER_API_KEY", "or-key");
    env_.set("CLOUDFLARE_BASE_URL", server_.url("/cf"));
    env_.set("CLOUDFLARE_ACCOUNT_ID", "acc");
    env_.set("CLOUDFLARE_AUTH_TOKEN", "cf-token");
  }
  fakes::FakeHttpServer server_;
};

TEST_F(GatewayRemote, RemoteDecisionsAndTheirFailures) {
  server_.reply_with(FakeReply::json(200, R"({"model":"other","usage":{"input_tokens":1,"output_tokens":2,"cost":0.25},"answers":{"on":{"noul":0.5}}})"));
  const std::string body = R"({"model": "clef", "temperature": 0.3, "state": 1, "questions": {"on": {"instructions": "Is it on"}}})";
  expect_reply(handle(post("/v1/lumaro", body)), 200,
               R"({"answers":{"on":{"noul":0.5,"type":"noul"}},"backend":"openrouter","model":"cloudflare/clef",)"
               R"("usage":{"cost":0.25,"input_tokens":1,"output_tokens":2}})");
  Reply r = handle(post("/v1/lumaro", R"({"provider": "cloudflare", "model": "clef", "state": 1, "questions": {"on": {"instructions": "Is it on"}}})"));
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_TRUE(r.body().find(R"("backend":"cloudflare","model":"@cf/cloudflare/clef")") != std::string::npos) << r.body();
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[0].body, R"({"model":"cloudflare/clef","questions":{"on":{"instructions":"Is it on","type":"noul"}},"state":1})");
  EXPECT_EQ(server_.requests()[1].target, "/cf/@cf/cloudflare/clef");

  server_.reply_with(FakeReply::json(503, R"({"error":{"message":"busy"}})"));
  expect_reply(handle(post("/v1/lumaro", body)), 502,
               error_body("backend_error", "OpenRouter responded 503 Service Unavailable: busy"));
  env_.unset("OPENROUTER_API_KEY");
  expect_reply(handle(post("/v1/lumaro", body)), 502, error_body("backend_error", "OPENROUTER_API_KEY is not set"));
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Exchange {
  bool served = false;    // serve_connection returned
  bool received = false;  // the client read to the end of the stream or an error
  std::string reply;
  error_code end;
};

class GatewayConnection : public GatewayTest {
 protected:
  // What the client does once it has sent its bytes: end its sending side, wait silently, go on
  // sending a byte every 20 ms whatever it reads, or wait silently and read nothing until the
  // gateway has ended the connection (through a small receive buffer, so that the replies back
  // up on the gateway's side and are still unsent when it closes).
  enum class Then { close_sending, wait, trickle, read_after_close };

  // Sends `bytes` on a fresh connection served with `drain`, then does `then` and reads until
  // the gateway closes; the wait is bounded so that a connection left open fails the test
  // instead of hanging it.
  Exchange exchange(std::string_view bytes, Then then = Then::close_sending, DrainLimits drain = {}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io), server(io);
    client.open(tcp::v4());
    // The system rounds this up to its smallest buffer, a few KiB.
    if (then == Then::read_after_close) client.set_option(asio::socket_base::receive_buffer_size(1));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    Exchange x;
    asio::co_spawn(io, serve_connection(std::move(server), state_, drain), [&](std::exception_ptr) { x.served = true; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          error_code ec;
          co_await asio::async_write(client, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
          if (then == Then::close_sending) client.shutdown(tcp::socket::shutdown_send, ec);
          asio::steady_timer pause(io);
          // Until the gateway has closed the connection (a write fails), or for longer than the
          // exchange is waited for.
          for (int i = 0; then == Then::trickle && !ec && i < 2000; ++i) {
            pause.expires_after(20ms);
            co_await pause.async_wait(asio::use_awaitable);
            co_await asio::async_write(client, asio::buffer("x", 1), asio::redirect_error(asio::use_awaitable, ec));
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer pause(io);
          while (then == Then::read_after_close && !x.served) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          co_await asio::async_read(client, asio::dynamic_buffer(x.reply), asio::redirect_error(asio::use_awaitable, x.end));
          x.received = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(30));
    // The scheduler's threads wake `io` as their jobs complete: they must be gone before it is.
    state_->scheduler.end_threads();
    return x;
  }
};

TEST_F(GatewayConnection, EndsWhenTheClientStopsEarly) {
  const std::string not_found = "HTTP/1.1 404 Not Found\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},                              // closed before sending anything
      {"PRI * HTTP", ""},                    // closed within what could be the HTTP/2 preface
      {"GET /healthz HTTP/1.1\r\nHo", ""},   // closed within a request head
      // A malformed request after a complete one: the first reply must arrive whole and the
      // connection end without a reset, although the rest of the input was never read.
      {"GET /x HTTP/1.1\r\n\r\n\x01" + std::string(200, 'z'), not_found},
  };
  for (const auto& [bytes, reply_start] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const Exchange x = exchange(bytes);
    EXPECT_TRUE(x.served && x.received) << "the connection is still open";
    EXPECT_EQ(x.end, asio::error::eof) << x.end.message();
    if (reply_start.empty()) {
      EXPECT_EQ(x.reply, "");
    } else {
      EXPECT_TRUE(x.reply.starts_with(reply_start)) << x.reply;
    }
  }
}

// After a reply that closes the connection while the client may still send, the gateway drains
// for a bounded time only: a client that goes silent, or one that never stops sending, is
// closed. Bytes that follow a refused head are drained, so that closing with them unread does
// not reset the connection: the client reads the reply and then the end of the stream. A head
// that declares a body over the limit is refused at once, with no body byte sent and no interim
// 100 reply. (The limits are shortened here; every bound is generous.)
TEST_F(GatewayConnection, ClosingRepliesDrainForABoundedTime) {
  const DrainLimits drain{200ms, 2s};
  const std::string too_large = "POST /v1/lumaro HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n";
  const std::string refused = R"({"code":"bad_request","error":"request body too large"})";
  std::string health;
  for (int i = 0; i < 20; ++i) health += "GET /healthz HTTP/1.1\r\n\r\n";
  const std::string unread(64 * 1024, 'x');
  struct Case {
    std::string bytes;
    Then then;
    std::string reply_start;
    std::string reply_end;
  };
  const Case cases[] = {
      {too_large + "\r\n", Then::wait, "HTTP/1.1 413 Payload Too Large\r\n", refused},
      {too_large + "Expect: 100-continue\r\n\r\n", Then::wait, "HTTP/1.1 413 Payload Too Large\r\n", refused},
      {"POST /v1/preload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Then::wait,
       "HTTP/1.1 400 Bad Request\r\n", R"({"code":"bad_request","error":"failed to read body: bad chunk"})"},
      {"GARBAGE\r\n\r\n", Then::wait, "HTTP/1.1 400 Bad Request\r\n", "bad method\"}"},
      {"GET /healthz HTTP/1.1\r\nContent-Length: 100\r\n\r\n", Then::wait, "HTTP/1.1 200 OK\r\n", "\"version\":\"0.1.9\"}"},
      {too_large + "\r\n", Then::trickle, "HTTP/1.1 413 Payload Too Large\r\n", refused},
      // Replies to pipelined requests that the client has not taken in yet, then a refused head
      // followed by more than the gateway reads along with it.
      {health + too_large + "\r\n" + unread, Then::read_after_close, "HTTP/1.1 200 OK\r\n", refused},
      {health + "GARBAGE\r\n\r\n" + unread, Then::read_after_close, "HTTP/1.1 200 OK\r\n", "bad method\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, c.bytes.find(unread)) + (c.then == Then::trickle ? " (trickling)" : ""));
    const Exchange x = exchange(c.bytes, c.then, drain);
    EXPECT_TRUE(x.served && x.received) << "the connection is still open";
    EXPECT_TRUE(x.reply.starts_with(c.reply_start)) << x.reply;
    EXPECT_TRUE(x.reply.ends_with(c.reply_end)) << x.reply;
    // A client still sending when the gateway closes may see a reset after the reply.
    if (c.then != Then::trickle) {
      EXPECT_EQ(x.end, asio::error::eof) << x.end.message();
    }
  }
}

// Standard error goes to a file from construction until take().
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.path() / "stderr"), saved_(::dup(2)) {
    std::fflush(stderr);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string take() {
    restore();
    return hemlat::testing::read_whole_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  hemlat::testing::TempDir dir_;
  std::filesystem::path path_;
  int saved_;
};

// An exception out of a request's handling (thrown here by a test fault, in practice memory
// running out) gets its route's failure reply and a "connection error: " line, and the
// connection closes: the request pipelined behind it is not answered.
TEST_F(GatewayConnection, ExceptionsGetTheRoutesFailureReply) {
  const std::string local = R"({"model": "pell", "state": 1, "questions": {"on": {"instructions": "Is it on"}}})";
  const std::string remote = R"({"model": "clef", "state": 1, "questions": {"on": {"instructions": "Is it on"}}})";
  auto post = [](std::string_view target, const std::string& body) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::exception_ptr no_memory = std::make_exception_ptr(std::bad_alloc());
  const std::exception_ptr boom = std::make_exception_ptr(std::runtime_error("boom"));
  struct Case {
    std::string request;
    std::exception_ptr thrown;
    std::string status_line;
    std::string code;
    std::string message;
    std::string what;  // as on standard error
  };
  const Case cases[] = {
      {post("/v1/lumaro", local), no_memory, "500 Internal Server Error", "scoring_failed", "scoring failed: out of memory",
       "out of memory"},
      {post("/v1/lumaro", remote), boom, "502 Bad Gateway", "backend_error", "boom", "boom"},
      // A body that cannot be read names no provider: the default model is local.
      {post("/v1/lumaro", "{"), boom, "500 Internal Server Error", "scoring_failed", "scoring failed: boom", "boom"},
      {post("/v1/preload", R"({"models": ["pell"]})"), no_memory, "500 Internal Server Error", "load_failed",
       "failed to load: out of memory", "out of memory"},
      {"GET /healthz HTTP/1.1\r\n\r\n", std::make_exception_ptr(42), "500 Internal Server Error", "internal",
       "internal error: unknown error", "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    detail::set_route_fault_for_tests([&c](const Request&) { std::rethrow_exception(c.thrown); });
    StderrCapture err;
    const Exchange x = exchange(c.request + "GET /healthz HTTP/1.1\r\n\r\n");
    const std::string lines = err.take();
    detail::set_route_fault_for_tests({});
    EXPECT_TRUE(x.served && x.received) << "the connection is still open";
    EXPECT_EQ(x.end, asio::error::eof) << x.end.message();
    EXPECT_TRUE(x.reply.starts_with("HTTP/1.1 " + c.status_line + "\r\n")) << x.reply;
    EXPECT_NE(x.reply.find("\r\nconnection: close\r\n"), std::string::npos) << x.reply;
    EXPECT_TRUE(x.reply.ends_with("\r\n\r\n" + error_body(c.code, c.message))) << x.reply;
    EXPECT_EQ(lines, "connection error: " + c.what + "\n");
  }
}

namespace http = boost::beast::http;

// The gateway in-process: serve_connection for every connection to a port of 127.0.0.1, on two
// threads of its own. The server side of each connection is known by the client's port, so that
// a test can see what the gateway has left unread.
class LoopbackGateway {
 public:
  explicit LoopbackGateway(std::shared_ptr<AppState> state) : state_(state) {
    asio::co_spawn(io_, accept_all(std::move(state)), asio::detached);
    for (std::thread& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~LoopbackGateway() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
    // The scheduler's threads wake io_ as their jobs complete: they must be gone before it is.
    state_->scheduler.end_threads();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The bytes that have arrived on the gateway's side of `client`'s connection and that it has
  // not read.
  int unread(const tcp::socket& client) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      fd = server_sides_.at(client.local_endpoint().port());
    }
    int n = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
    return n;
  }

 private:
  asio::awaitable<void> accept_all(std::shared_ptr<AppState> state) {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      error_code ec;
      const tcp::endpoint peer = socket.remote_endpoint(ec);
      if (!ec) {
        std::lock_guard lock(mutex_);
        server_sides_[peer.port()] = socket.native_handle();
      }
      asio::co_spawn(io_, serve_connection(std::move(socket), state), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex mutex_;
  std::map<std::uint16_t, int> server_sides_;  // guarded by mutex_
  std::thread threads_[2];
  std::shared_ptr<AppState> state_;
};

constexpr const char* kRemoteDecision = R"({"model": "clef", "state": 1, "questions": {"on": {"instructions": "Is it on"}}})";
constexpr const char* kRemoteReply = R"({"answers":{"on":{"noul":0.5,"type":"noul"}},"backend":"openrouter","model":"cloudflare/clef",)"
                                     R"("usage":{"cost":0.25,"input_tokens":1,"output_tokens":2}})";

// Decisions and preloads through the in-process gateway, with the pool and the admission bound
// sized by each test and a provider that holds its answers until the test lets them go.
class GatewayScheduling : public GatewayRemote {
 protected:
  void SetUp() override {
    GatewayRemote::SetUp();
    FakeReply answer =
        FakeReply::json(200, R"({"usage":{"input_tokens":1,"output_tokens":2,"cost":0.25},"answers":{"on":{"noul":0.5}}})");
    answer.hold = true;
    server_.reply_with(answer);
  }

  tcp::socket connect(const LoopbackGateway& gateway) {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), gateway.port()));
    return s;
  }

  // `r` as HTTP/1.1 bytes.
  static std::string wire(const Request& r) {
    http::request<http::string_body> req(http::string_to_verb(r.method), r.target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (r.method == "POST") req.body() = *r.body;
    req.prepare_payload();
    std::ostringstream out;
    out << req;
    return std::move(out).str();
  }

  // Sends `r` on a new connection to the gateway and returns the connection.
  tcp::socket send(const LoopbackGateway& gateway, const Request& r) {
    tcp::socket s = connect(gateway);
    asio::write(s, asio::buffer(wire(r)));
    return s;
  }

  // The reply on `s`; the wait is bounded so that a reply that never comes fails the test
  // instead of hanging it. The bound is well under the 30 s after which a held provider call
  // gives up, so that a request stuck behind held calls fails rather than passes late.
  static std::pair<unsigned, std::string> reply_on(tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 15'000) != 1) return {0, "no reply"};
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    error_code ec;
    http::read(s, buffer, reply, ec);
    if (ec) return {0, ec.message()};
    return {reply.result_int(), reply.body()};
  }

  // Sends `count` remote decisions and waits until the provider holds `held` of them.
  std::vector<tcp::socket> remote_decisions(const LoopbackGateway& gateway, int count, std::size_t held) {
    std::vector<tcp::socket> sent;
    for (int i = 0; i < count; ++i) sent.push_back(send(gateway, post("/v1/lumaro", kRemoteDecision)));
    EXPECT_TRUE(server_.wait_until_held(held, 30s));
    return sent;
  }

  // Lets the provider answer and checks that every decision in `sent` gets its reply.
  void release_provider(std::vector<tcp::socket>& sent) {
    server_.release_held();
    for (tcp::socket& s : sent) EXPECT_EQ(reply_on(s), std::pair(200u, std::string(kRemoteReply)));
  }

  asio::io_context io_;
};

template <std::size_t kPool, std::size_t kAdmitted>
class SizedGateway : public GatewayScheduling {
 protected:
  SchedulerSizes sizes() const override { return {.pool_threads = kPool, .admitted_requests = kAdmitted}; }
};

using GatewayLanes = SizedGateway<2, 16>;

// While remote calls hold every pool thread and more wait for one, the local models still
// answer on their lanes, and a preload of a model already in memory is answered at once.
TEST_F(GatewayLanes, LocalModelsAnswerWhileRemoteCallsHoldThePool) {
  LoopbackGateway gateway(state_);
  std::vector<tcp::socket> remote = remote_decisions(gateway, 3, 2);
  ASSERT_FALSE(HasFailure());

  const Request local[] = {
      post("/v1/lumaro", std::string(R"({"state": 1, "questions": )") + kQuestions + "}"),
      post("/v1/lumaro", std::string(R"({"model": "dorra", "state": 1, "questions": )") + kQuestions + "}"),
      post("/v1/preload", R"({"models": ["pell-1.0.0", "dorra"]})"),
  };
  for (const Request& r : local) {
    SCOPED_TRACE(*r.body);
    tcp::socket s = send(gateway, r);
    const Reply want = handle(r);
    ASSERT_EQ(want.result_int(), 200u) << want.body();
    EXPECT_EQ(reply_on(s), std::pair(200u, want.body()));
  }

  release_provider(remote);
  EXPECT_EQ(server_.requests().size(), 3u);
}

using GatewayAdmission = SizedGateway<4, 2>;

// With the bound taken by two decisions waiting on the provider, a third request's body stays
// unread until one of them finishes, while health checks, 404s and heads that declare a body
// over the limit (refused without waiting for a permit) are answered meanwhile.
TEST_F(GatewayAdmission, ARequestPastTheBoundIsNotReadUntilOneFinishes) {
  LoopbackGateway gateway(state_);
  std::vector<tcp::socket> remote = remote_decisions(gateway, 2, 2);
  ASSERT_FALSE(HasFailure());

  // Far more than one read of a request head takes in, yet a small body.
  const std::string padded = R"({"models": ["pell"], "pad": ")" + std::string(kSmallBody - 100, 'x') + "\"}";
  tcp::socket third = connect(gateway);
  // Written from a thread of its own, since the kernel need not take it all before the gateway
  // reads.
  std::jthread writer([&third, bytes = wire(post("/v1/preload", padded))] {
    error_code ec;
    asio::write(third, asio::buffer(bytes), ec);
  });
  // The bound only keeps a gateway that never makes the request wait from hanging the test.
  for (int i = 0; i < 30'000 && state_->scheduler.requests().waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(state_->scheduler.requests().waiting(), 1u);
  EXPECT_GT(gateway.unread(third), 0);

  const std::string over_limit =
      " HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n";
  const std::pair<std::string, unsigned> answered[] = {
      {wire(get("/healthz")), 200},
      {wire(get("/v1/lumaro")), 404},
      {"POST /v1/lumaro" + over_limit, 413},
      {"POST /v1/preload" + over_limit, 413},
  };
  for (const auto& [bytes, status] : answered) {
    SCOPED_TRACE(bytes);
    tcp::socket s = connect(gateway);
    asio::write(s, asio::buffer(bytes));
    EXPECT_EQ(reply_on(s).first, status);
  }

  release_provider(remote);
  writer.join();
  EXPECT_EQ(reply_on(third), std::pair(200u, std::string(R"({"models":)") + kFresh + "}"));
}

// A body of `size` bytes that preloads pell: a small or large body without any model work.
std::string pell_preload(std::size_t size) {
  const std::string head = R"({"models": ["pell"], "pad": ")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Holds every request whose body is larger than kSmallBody at its planning until opened, and
// counts those that have come and gone. Opening it lets them go and waits for them to leave
// before the test's fault is removed.
class PlanningGate {
 public:
  PlanningGate() {
    detail::set_route_fault_for_tests([this](const Request& r) {
      if (!r.body || r.body->size() <= kSmallBody) return;
      ++entered_;
      opened_.wait();
      ++left_;
    });
  }
  ~PlanningGate() {
    open();
    for (int i = 0; i < 30'000 && left_ < entered_; ++i) std::this_thread::sleep_for(1ms);
    detail::set_route_fault_for_tests({});
  }
  void open() {
    if (!open_) {
      open_.emplace();
      promise_.set_value();
    }
  }
  // Waits (at most 30 s) until `n` requests are held.
  bool holds(int n) {
    for (int i = 0; i < 30'000 && entered_ < n; ++i) std::this_thread::sleep_for(1ms);
    return entered_ == n;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::optional<std::monostate> open_;
  std::atomic<int> entered_{0};
  std::atomic<int> left_{0};
};

using GatewayParsing = GatewayScheduling;

// A large body is parsed and checked on the parse pool: while the planning of two large bodies
// is held (as many as the loopback gateway has I/O threads), health checks are still answered.
TEST_F(GatewayParsing, LargeBodiesArePlannedOffTheIoThreads) {
  LoopbackGateway gateway(state_);
  PlanningGate gate;
  const std::string body = pell_preload(2 * kSmallBody);
  tcp::socket first = send(gateway, post("/v1/preload", body));
  tcp::socket second = send(gateway, post("/v1/preload", body));
  ASSERT_TRUE(gate.holds(2));

  tcp::socket health = send(gateway, get("/healthz"));
  EXPECT_EQ(reply_on(health).first, 200u);
  gate.open();
  const std::pair<unsigned, std::string> ready(200u, std::string(R"({"models":)") + kFresh + "}");
  EXPECT_EQ(reply_on(first), ready);
  EXPECT_EQ(reply_on(second), ready);
}

// Where a body is planned: a small one where it was read, unless its value would take more than
// the small allowance once parsed; whatever the place, the plan and its reply are the same.
TEST_F(GatewayParsing, SmallBodiesThatTakeMuchOnceParsedArePlannedLikeLargeOnes) {
  std::string numbers = "[0";
  while (numbers.size() < kSmallBody - 100) numbers += ",0";
  numbers += "]";
  const struct {
    std::string body;
    bool small;  // planned within the small allowance
  } cases[] = {
      {std::string(R"({"state": 1, "questions": )") + kQuestions + "}", true},
      {pell_preload(kSmallBody - 1), true},
      {R"({"state": )" + numbers + "}", false},
      {R"({"models": )" + numbers + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const std::string route = c.body.find("models") != std::string::npos ? "/v1/preload" : "/v1/lumaro";
    const Request r = post(route, c.body);
    const auto within = plan_request_within(r, *state_, kSmallFootprint);
    EXPECT_EQ(within.has_value(), c.small);
    Plan whole = plan_request(r, *state_);
    if (Work* work = std::get_if<Work>(&whole)) {
      EXPECT_GT(work->holds, sizeof(DecisionRequest));
    }
  }
}

template <std::size_t kBodyBytes>
class BudgetedGateway : public GatewayScheduling {
 protected:
  SchedulerSizes sizes() const override { return {.pool_threads = 4, .admitted_requests = 4, .body_bytes = kBodyBytes}; }
};

using GatewayBodyBytes = BudgetedGateway<300 * 1024>;

// A large body that does not fit the body bytes left by a stalled one is not read until the
// stalled one finishes, nor is a chunked body once it grows past the small size (it gives back
// its place among the admitted requests while it waits); small requests are answered meanwhile.
TEST_F(GatewayBodyBytes, LargeBodiesPastTheByteBoundWaitWhileSmallOnesPass) {
  LoopbackGateway gateway(state_);
  Admission& body_bytes = state_->scheduler.body_bytes();
  const auto wait_for = [&](std::size_t waiting) {
    for (int i = 0; i < 30'000 && body_bytes.waiting() < waiting; ++i) std::this_thread::sleep_for(1ms);
    return body_bytes.waiting() == waiting;
  };
  const std::pair<unsigned, std::string> ready(200u, std::string(R"({"models":)") + kFresh + "}");

  // Declares 200 KiB and sends half of it.
  const std::string stalled_bytes = wire(post("/v1/preload", pell_preload(200 * 1024)));
  const std::size_t half = stalled_bytes.size() - 100 * 1024;
  tcp::socket stalled = connect(gateway);
  asio::write(stalled, asio::buffer(stalled_bytes.data(), half));
  for (int i = 0; i < 30'000 && body_bytes.held() == 0; ++i) std::this_thread::sleep_for(1ms);

  tcp::socket declared = connect(gateway);
  std::jthread declared_writer([&declared, bytes = wire(post("/v1/preload", pell_preload(200 * 1024)))] {
    error_code ec;
    asio::write(declared, asio::buffer(bytes), ec);
  });
  ASSERT_TRUE(wait_for(1));
  EXPECT_GT(gateway.unread(declared), 0);

  // 100 KiB in chunks of 16 KiB.
  tcp::socket chunked = connect(gateway);
  std::jthread chunked_writer([&chunked, body = pell_preload(100 * 1024)] {
    std::string bytes = "POST /v1/preload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
      const std::string piece = body.substr(at, 16 * 1024);
      std::ostringstream size;
      size << std::hex << piece.size();
      bytes += size.str() + "\r\n" + piece + "\r\n";
    }
    bytes += "0\r\n\r\n";
    error_code ec;
    asio::write(chunked, asio::buffer(bytes), ec);
  });
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(state_->scheduler.requests().held(), 0u);

  const Request small = post("/v1/lumaro", std::string(R"({"state": 1, "questions": )") + kQuestions + "}");
  tcp::socket decision = send(gateway, small);
  EXPECT_EQ(reply_on(decision), std::pair(200u, handle(small).body()));

  asio::write(stalled, asio::buffer(stalled_bytes.data() + half, stalled_bytes.size() - half));
  EXPECT_EQ(reply_on(stalled), ready);
  EXPECT_EQ(reply_on(declared), ready);
  EXPECT_EQ(reply_on(chunked), ready);
  declared_writer.join();
  chunked_writer.join();
  EXPECT_EQ(body_bytes.held(), 0u);
  EXPECT_EQ(state_->scheduler.parsed_bytes().held(), 0u);
}

template <std::size_t kParsedBytes>
class ParseBudgetedGateway : public GatewayScheduling {
 protected:
  SchedulerSizes sizes() const override { return {.pool_threads = 4, .admitted_requests = 4, .parsed_bytes = kParsedBytes}; }
};

// One parse of a body of twice the small size takes the whole budget of parsed bytes.
using GatewayParsedBytes = ParseBudgetedGateway<36 * 2 * kSmallBody>;

// While a parse holds every parsed byte, a large body that cannot be read (a chunked body that
// breaks off after the small size) is refused at once: there is nothing of it to parse.
TEST_F(GatewayParsedBytes, LargeBodiesThatCannotBeReadDoNotWaitForAParse) {
  ASSERT_EQ(parse_share(2 * kSmallBody), 36 * 2 * kSmallBody);
  LoopbackGateway gateway(state_);
  PlanningGate gate;
  tcp::socket parsing = send(gateway, post("/v1/preload", pell_preload(2 * kSmallBody)));
  ASSERT_TRUE(gate.holds(1));

  tcp::socket broken = connect(gateway);
  const std::string piece(kSmallBody + 1, 'x');
  std::ostringstream bytes;
  bytes << "POST /v1/preload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        << std::hex << piece.size() << "\r\n" << piece << "\r\nzz\r\n";
  std::jthread writer([&broken, wire = std::move(bytes).str()] {
    error_code ec;
    asio::write(broken, asio::buffer(wire), ec);
  });
  const auto refused = reply_on(broken);
  EXPECT_EQ(refused.first, 400u);
  EXPECT_TRUE(refused.second.starts_with(R"({"code":"bad_request","error":"failed to read body: )")) << refused.second;
  gate.open();
  EXPECT_EQ(reply_on(parsing).first, 200u);
}

}  // namespace
}  // namespace hemlat::app
