#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"

namespace hemlat::http {
namespace {

using hemlat::fakes::FakeHttpServer;
using hemlat::fakes::FakeReply;
using hemlat::testing::EnvGuard;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { hemlat::fakes::clear_proxy_env(env_); }

  Request get(const std::string& path) const {
    Request r;
    r.url = server_.url(path);
    r.timeout_secs = 10;
    return r;
  }

  // /r/N redirects to /r/N-1 naming the commit "hopN", with the body "moved"; /r/0 is the final
  // file "file", naming the commit "final".
  void serve_redirect_chain() {
    server_.set_handler([this](const hemlat::fakes::RecordedRequest& req) {
      const int n = std::stoi(req.target.substr(3));
      if (n == 0) {
        FakeReply r;
        r.headers.emplace_back("X-Repo-Commit", "final");
        r.body = "file";
        return r;
      }
      FakeReply r = FakeReply::redirect(302, server_.url("/r/" + std::to_string(n - 1)));
      r.headers.emplace_back("X-Repo-Commit", "hop" + std::to_string(n));
      r.body = "moved";
      return r;
    });
  }

  EnvGuard env_;
  FakeHttpServer server_;
};

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBody) {
  server_.reply_with(FakeReply::json(200, "{}"));
  Request r = get("/api/run?x=1");
  r.method = Method::Post;
  r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  r.body = std::string(5000, 'b');  // large enough that libcurl would otherwise ask for 100-continue
  auto res = fetch_text(r, kProviderBodyLimit);
  ASSERT_TRUE(res) << res.error().joined();

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/run?x=1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("x-empty"), "");
  EXPECT_EQ(reqs[0].header("expect"), std::nullopt);
  EXPECT_EQ(reqs[0].body, r.body);

  r.method = Method::Head;
  r.body.clear();
  ASSERT_TRUE(fetch_text(r, kProviderBodyLimit));
  EXPECT_EQ(server_.requests().at(1).method, "HEAD");
}

TEST_F(HttpClientTest, HandsBackEveryStatusWithLowerCasedHeaders) {
  FakeReply reply = FakeReply::json(503, R"({"error":{"message":"busy"}})");
  reply.headers.emplace_back("X-Repo-Commit", "abc");
  reply.headers.emplace_back("X-Repo-Commit", "def");
  server_.reply_with(reply);
  auto res = fetch_text(get("/"), kProviderBodyLimit);
  ASSERT_TRUE(res) << res.error().joined();
  EXPECT_EQ(res->head.status, 503);
  EXPECT_EQ(res->body, R"({"error":{"message":"busy"}})");
  EXPECT_EQ(res->head.header("content-type"), "application/json");
  EXPECT_EQ(res->head.header_values("x-repo-commit"), (std::vector<std::string_view>{"abc", "def"}));
  EXPECT_EQ(res->head.header("missing"), std::nullopt);
}

// The body limit counts decoded bytes, whatever the framing or encoding of the reply.
TEST_F(HttpClientTest, BodyLimitCountsDecodedBytes) {
  struct Case {
    std::size_t size;
    bool gzip;
    bool chunked;
    bool ok;
  };
  const std::size_t limit = kProviderBodyLimit;
  const Case cases[] = {
      {0, false, false, true},        {limit, false, false, true},     {limit + 1, false, false, false},
      {limit, true, false, true},     {limit + 1, true, false, false}, {limit + 1, false, true, false},
      {limit + 1, true, true, false}, {70000, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " gzip=" << c.gzip << " chunked=" << c.chunked);
    FakeReply reply;
    reply.body = std::string(c.size, 'a');
    reply.gzip = c.gzip;
    reply.chunked = c.chunked;
    server_.reply_with(reply);
    auto res = fetch_text(get("/"), limit);
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().joined());
    if (c.ok) {
      EXPECT_EQ(res->body.size(), c.size);
      if (c.gzip) {
        EXPECT_EQ(res->head.header("content-encoding"), "gzip");
      }
    } else {
      EXPECT_EQ(res.error().message(), "response body is larger than the limit of 10485760 bytes");
    }
  }
}

TEST_F(HttpClientTest, TextBodyMustBeUtf8) {
  FakeReply reply;
  reply.body = "caf\xc3\xa9";
  server_.reply_with(reply);
  ASSERT_TRUE(fetch_text(get("/"), kProviderBodyLimit));
  reply.body = "caf\xe9";
  server_.reply_with(reply);
  auto res = fetch_text(get("/"), kProviderBodyLimit);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "response body is not valid UTF-8");
}

TEST_F(HttpClientTest, BadHeaderFailsBeforeSendingAndHidesTheValue) {
  const std::vector<Header> bad[] = {
      {{"Authorization", "Bearer sekrit\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer sekrit\n"}},
      {{"Authorization", std::string("Bearer sek\0rit", 14)}},
      {{"Bad Name", "sekrit"}},
      {{"", "sekrit"}},
  };
  for (const auto& headers : bad) {
    Request r = get("/");
    r.headers = headers;
    auto res = fetch_text(r, kProviderBodyLimit);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().joined().find("sekrit"), std::string::npos) << res.error().joined();
  }
  EXPECT_TRUE(server_.requests().empty());
}

// The deadline covers the whole exchange: a late head and a body that stops half way both fail
// by it; 0 seconds means 1.
TEST_F(HttpClientTest, DeadlineCoversTheWholeExchange) {
  struct Case {
    const char* name;
    std::uint32_t timeout_secs;
    FakeReply reply;
  };
  FakeReply late;
  late.delay = 5s;
  FakeReply stalled;
  stalled.body = std::string(1000, 'x');
  stalled.cut_after = 10;
  stalled.stall = true;
  const Case cases[] = {{"late head", 1, late}, {"zero means one", 0, late}, {"stalled body", 1, stalled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply_with(c.reply);
    Request r = get("/");
    r.timeout_secs = c.timeout_secs;
    const auto start = std::chrono::steady_clock::now();
    auto res = fetch_text(r, kProviderBodyLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find("deadline of 1 second"), std::string::npos) << res.error().joined();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
  }
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsWithoutCredentials) {
  FakeReply dropped;
  dropped.body = std::string(1000, 'x');
  dropped.cut_after = 100;
  server_.reply_with(dropped);
  auto res = fetch_text(get("/"), kProviderBodyLimit);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().has_source()) << res.error().joined();

  // A port nobody listens on: take one from a server that is gone.
  std::string closed_url;
  {
    FakeHttpServer gone;
    closed_url = "http://user:sekrit@127.0.0.1:" + std::to_string(gone.port()) + "/p?token=sekrit";
  }
  for (const std::string& url : {closed_url, std::string("notascheme://x"), std::string()}) {
    Request r;
    r.url = url;
    auto err = fetch_text(r, kProviderBodyLimit);
    ASSERT_FALSE(err) << url;
    EXPECT_EQ(err.error().joined().find("sekrit"), std::string::npos) << err.error().joined();
  }
}

// libcurl guesses a scheme for an address without one (plain HTTP): such addresses, and any
// scheme but http and https, fail before anything is sent and without showing the address.
TEST_F(HttpClientTest, OnlyHttpAndHttpsAddressesAreUsed) {
  server_.reply_with(FakeReply::text(200, "ok"));
  const std::string host_port = "127.0.0.1:" + std::to_string(server_.port());
  for (const std::string& url : std::vector<std::string>{host_port + "/x", "uzer:pw1@" + host_port + "/x", "//" + host_port + "/x",
                                 "ftp://" + host_port + "/x", "file:///etc/hostname", "httpx://" + host_port + "/x",
                                 "http:/" + host_port + "/x", std::string()}) {
    SCOPED_TRACE(url);
    Request r;
    r.url = url;
    r.method = Method::Post;
    r.headers = {{"Authorization", "Bearer sekrit"}};
    auto res = fetch_text(r, kProviderBodyLimit);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().joined(), "unusable address: only http:// and https:// addresses are supported");
  }
  EXPECT_TRUE(server_.requests().empty());
  // The scheme's letter case does not matter.
  Request r = get("/x");
  r.url = "HtTp://" + host_port + "/x";
  auto res = fetch_text(r, kProviderBodyLimit);
  ASSERT_TRUE(res) << res.error().joined();
  EXPECT_EQ(res->body, "ok");
}

// libcurl quotes a malformed proxy variable whole in its message (cut at 255 bytes); neither the
// user name nor the password of a proxy or of the address reaches the error, whatever they hold.
TEST_F(HttpClientTest, ErrorsNeverShowUserNamesOrPasswords) {
  std::string closed_port;
  {
    FakeHttpServer gone;
    closed_port = std::to_string(gone.port());
  }
  std::string long_password;
  while (long_password.size() < 300) long_password += "pw1/";
  const std::string userinfos[] = {
      "uzer:pw1",          "uzer:pw1/pw2",       "uzer:pw1@pw2",  "uz@er:pw1/pw2", "uzer:pw1:pw2",
      "uzer:pw1%2Fpw2%40", ":pw1/pw2",           "uzer:pw1/",     "uzer:pw1 pw2",  "uzer:pw1'pw2",
      "uzer:" + long_password,
  };
  const std::string hosts[] = {"127.0.0.1:" + closed_port, "[bad:1", "127.0.0.1:99999"};
  auto expect_clean = [](const ChainError& e) {
    const std::string text = e.joined() + e.debug();
    for (const char* secret : {"uzer", "uz@er", "pw1", "pw2"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  };
  for (const std::string& userinfo : userinfos) {
    for (const std::string& host : hosts) {
      for (const std::string& proxy : {"http://" + userinfo + "@" + host, userinfo + "@" + host}) {
        for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY"}) {
          SCOPED_TRACE(std::string(var) + "=" + proxy);
          EnvGuard env;
          env.set(var, proxy);
          Request r = get("/x");
          if (std::string_view(var).ends_with("s_proxy") || std::string_view(var).ends_with("S_PROXY")) {
            r.url = "https://upstream.invalid/x";
          }
          auto res = fetch_text(r, kProviderBodyLimit);
          ASSERT_FALSE(res);
          expect_clean(res.error());
        }
      }
      // The same user parts in request addresses: a base address and the run address of a
      // provider whose path holds an "@".
      for (const std::string& url : {"http://" + userinfo + "@" + host + "/x",
                                     "https://" + userinfo + "@" + host + "/client/run/@cf/vendor/name"}) {
        SCOPED_TRACE(url);
        Request r;
        r.url = url;
        auto res = fetch_text(r, kProviderBodyLimit);
        ASSERT_FALSE(res);
        expect_clean(res.error());
      }
    }
  }
  // What is left still says what went wrong.
  EnvGuard env;
  env.set("https_proxy", "http://uzer:pw1/pw2@proxy.invalid:8080");
  Request r = get("/x");
  r.url = "https://upstream.invalid/x";
  auto res = fetch_text(r, kProviderBodyLimit);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().joined().find("Unsupported proxy syntax in 'http://proxy.invalid:8080'"), std::string::npos)
      << res.error().joined();
  EXPECT_TRUE(server_.requests().empty());

  // An "@" in a file name, a path segment or a query is no user part: the address shows as given,
  // without its user part (and, as always, without its query).
  FakeHttpServer hub;
  hub.reply_with(FakeReply::text(404, ""));
  const std::string host_port = "127.0.0.1:" + std::to_string(hub.port());
  const struct {
    const char* path;
    const char* shown;
  } at_signs[] = {
      {"/acc/repo/resolve/main/weights@2.bin", "/acc/repo/resolve/main/weights@2.bin"},
      {"/team@org/x", "/team@org/x"},
      {"/x?email=a@b.com", "/x"},
  };
  for (const auto& c : at_signs) {
    for (const std::string userinfo : {"", "uzer:pw1@", "uzer:pw1%40pw2@"}) {
      Request with_at;
      with_at.url = "http://" + userinfo + host_port + c.path;
      with_at.fail_on_error_status = true;
      SCOPED_TRACE(with_at.url);
      auto failed = fetch_text(with_at, kProviderBodyLimit);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().joined(), "http status 404 Not Found for url (" + hub.url(c.shown) + ")");
      expect_clean(failed.error());
    }
  }
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimit) {
  serve_redirect_chain();
  Request r = get("/r/2");
  auto unfollowed = fetch_text(r, kProviderBodyLimit);
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->head.status, 302);
  EXPECT_EQ(unfollowed->head.header("x-repo-commit"), "hop2");
  EXPECT_EQ(unfollowed->head.header("location"), server_.url("/r/1"));

  r.max_redirects = 2;
  auto followed = fetch_text(r, kProviderBodyLimit);
  ASSERT_TRUE(followed) << followed.error().joined();
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->head.header_values("x-repo-commit"), (std::vector<std::string_view>{"final"}));
  EXPECT_EQ(followed->body, "file");

  r.url = server_.url("/r/3");
  EXPECT_FALSE(fetch_text(r, kProviderBodyLimit));
}

// Each redirect followed hands its own head on before the next hop is asked; an error there stops
// the exchange at that hop.
TEST_F(HttpClientTest, HandsOnTheHeadOfEveryRedirectFollowed) {
  serve_redirect_chain();
  std::vector<std::string> events;
  auto note = [&events](const char* what) {
    return [&events, what](const ResponseHead& head) -> Chained<void> {
      events.push_back(std::string(what) + " " + std::to_string(head.status) + " " +
                       std::string(head.header("x-repo-commit").value_or("")));
      return {};
    };
  };
  StreamHandlers handlers;
  handlers.on_redirect = note("redirect");
  handlers.on_head = note("head");
  handlers.on_chunk = [&events](std::string_view chunk) -> Chained<void> {
    events.push_back("chunk " + std::string(chunk));
    return {};
  };
  Request r = get("/r/2");
  r.max_redirects = 2;
  ASSERT_TRUE(fetch_stream(r, handlers));
  EXPECT_EQ(events, (std::vector<std::string>{"redirect 302 hop2", "redirect 302 hop1", "head 200 final",
                                              "chunk file"}));

  // A redirect that is not followed is the final reply.
  events.clear();
  r.max_redirects = 0;
  ASSERT_TRUE(fetch_stream(r, handlers));
  EXPECT_EQ(events, (std::vector<std::string>{"head 302 hop2", "chunk moved"}));

  handlers.on_redirect = [](const ResponseHead&) -> Chained<void> {
    return std::unexpected(ChainError("no"));
  };
  r.max_redirects = 2;
  const std::size_t asked = server_.requests().size();
  auto res = fetch_stream(r, handlers);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "no");
  EXPECT_EQ(server_.requests().size(), asked + 1);
}

TEST_F(HttpClientTest, StreamsHeadFirstThenChunks) {
  FakeReply reply;
  reply.body = std::string(200000, 'z');
  reply.body[123] = 'y';
  reply.gzip = true;
  reply.chunked = true;
  reply.headers.emplace_back("X-Repo-Commit", "c1");
  server_.reply_with(reply);

  std::vector<std::string> events;
  std::string body;
  StreamHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) -> Chained<void> {
    events.push_back("head " + std::to_string(head.status) + " " +
                     std::string(head.header("x-repo-commit").value_or("")));
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) -> Chained<void> {
    if (events.back() != "chunk") events.push_back("chunk");
    body.append(chunk);
    return {};
  };
  auto head = fetch_stream(get("/"), handlers);
  ASSERT_TRUE(head) << head.error().joined();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 c1", "chunk"}));
  EXPECT_EQ(body, reply.body);
  EXPECT_EQ(head->header("content-encoding"), "gzip");

  // An empty body and a HEAD request still get their head.
  server_.reply_with(FakeReply::text(204, ""));
  events.clear();
  ASSERT_TRUE(fetch_stream(get("/"), handlers));
  Request head_req = get("/");
  head_req.method = Method::Head;
  ASSERT_TRUE(fetch_stream(head_req, handlers));
  EXPECT_EQ(events, (std::vector<std::string>{"head 204 ", "head 204 "}));
}

TEST_F(HttpClientTest, HandlerAndStatusErrorsStopTheTransfer) {
  FakeReply big;
  big.body = std::string(1 << 20, 'q');
  server_.reply_with(big);
  std::size_t received = 0;
  StreamHandlers stop_in_body;
  stop_in_body.on_chunk = [&](std::string_view chunk) -> Chained<void> {
    received += chunk.size();
    return std::unexpected(ChainError("failed to write whole buffer"));
  };
  auto res = fetch_stream(get("/"), stop_in_body);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ChainError("failed to write whole buffer"));
  EXPECT_LT(received, big.body.size());

  StreamHandlers stop_at_head;
  stop_at_head.on_head = [](const ResponseHead&) -> Chained<void> {
    return std::unexpected(ChainError("no"));
  };
  stop_at_head.on_chunk = [&](std::string_view) -> Chained<void> {
    ADD_FAILURE() << "body after a refused head";
    return {};
  };
  res = fetch_stream(get("/"), stop_at_head);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "no");

  server_.reply_with(FakeReply::text(404, "not here"));
  Request r = get("/file");
  r.fail_on_error_status = true;
  res = fetch_stream(r, stop_at_head);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "http status 404 Not Found for url (" + server_.url("/file") + ")");
  EXPECT_FALSE(fetch_text(r, kProviderBodyLimit));
}

// Proxies come from the environment in either case; the fake server acting as proxy sees the
// absolute address and never forwards anything.
TEST_F(HttpClientTest, ProxiesFromTheEnvironment) {
  FakeHttpServer proxy;
  proxy.reply_with(FakeReply::text(200, "via proxy"));
  server_.reply_with(FakeReply::text(200, "direct"));
  const std::string proxy_url = proxy.url();
  struct Case {
    const char* var;
    const char* no_proxy;
    const char* target_host;  // nullptr: the test's own server
    const char* expect_body;
    const char* no_proxy_var = "NO_PROXY";
  };
  const Case cases[] = {
      {"HTTP_PROXY", nullptr, "upstream.invalid", "via proxy"},
      {"http_proxy", nullptr, "upstream.invalid", "via proxy"},
      {"ALL_PROXY", nullptr, "upstream.invalid", "via proxy"},
      {"all_proxy", nullptr, "upstream.invalid", "via proxy"},
      {"HTTP_PROXY", "127.0.0.1", nullptr, "direct"},
      {"ALL_PROXY", "127.0.0.1", nullptr, "direct"},
      {"HTTP_PROXY", "127.0.0.1", nullptr, "direct", "no_proxy"},
      {"all_proxy", "127.0.0.1", nullptr, "direct", "no_proxy"},
  };
  std::size_t proxied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    EnvGuard env;
    env.set(c.var, proxy_url);
    if (c.no_proxy) env.set(c.no_proxy_var, c.no_proxy);
    Request r = get("/path");
    if (c.target_host) r.url = std::string("http://") + c.target_host + "/path";
    auto res = fetch_text(r, kProviderBodyLimit);
    ASSERT_TRUE(res) << res.error().joined();
    EXPECT_EQ(res->body, c.expect_body);
    if (c.target_host) {
      ++proxied;
      ASSERT_EQ(proxy.requests().size(), proxied);
      EXPECT_EQ(proxy.requests().back().target, "http://upstream.invalid/path");
    }
  }
  // An https:// address goes through the proxy as a tunnel: the proxy sees the CONNECT (the fake
  // opens no tunnel, so the call then fails).
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(var);
    EnvGuard env;
    env.set(var, proxy_url);
    Request r = get("/path");
    r.url = "https://upstream.invalid/path";
    EXPECT_FALSE(fetch_text(r, kProviderBodyLimit));
    ++proxied;
    ASSERT_EQ(proxy.requests().size(), proxied);
    EXPECT_EQ(proxy.requests().back().method, "CONNECT");
    EXPECT_EQ(proxy.requests().back().target, "upstream.invalid:443");
  }
  EXPECT_EQ(proxy.requests().size(), proxied);
}

}  // namespace
}  // namespace hemlat::http
