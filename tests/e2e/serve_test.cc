// The serve command through the hemlat binary: start-up, the listener, and HTTP/1.1 connections
// on 127.0.0.1, with a generated model cache. Every gateway started here is killed at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "app/model_cache.h"
#include "fakes/fake_http_server.h"
#include "gateway/scheduler.h"
#include "runtime.h"
#include "support/process.h"

namespace hemlat {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kFreshHealth =
    R"({"model":"pell-1.0.0","models":{"dorra":"ready","nubo":"not_loaded","pell":"ready"},"status":"ok","version":"0.1.9"})";

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::map<std::string, std::string> quiet_env() {
  return {{"HEMLAT_NO_PROGRESS", "1"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"https_proxy", "http://127.0.0.1:9"},
          {"NO_PROXY", testing::kUnset}, {"no_proxy", testing::kUnset}, {"ALL_PROXY", testing::kUnset},
          {"all_proxy", testing::kUnset}};
}

// One running `hemlat serve`: its first stdout line is read at start; stderr goes to a file that
// is read when asked. The process is killed when the object goes. `descriptor_limits` with a
// soft limit other than 0 replace the process's limits of open descriptors (soft and hard).
class Gateway {
 public:
  Gateway(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          rlimit descriptor_limits = {}) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    err_path_ = (dir_.path() / "stderr").string();
    const testing::ChildProgram child(HEMLAT_BINARY, args, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      if (descriptor_limits.rlim_cur != 0 && ::setrlimit(RLIMIT_NOFILE, &descriptor_limits) != 0)
        ::_exit(126);
      child.exec();
    }
    ::close(out[1]);
    out_fd_ = out[0];
    char c;
    while (::read(out_fd_, &c, 1) == 1 && c != '\n') first_line_.push_back(c);
  }
  ~Gateway() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
  }
  const std::string& first_line() const { return first_line_; }
  // The number of descriptors the process holds open.
  std::size_t descriptors() const {
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid_) + "/fd");
    return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
  }
  // The process's limits of open descriptors as they stand.
  rlimit descriptor_limits() const {
    rlimit now{};
    EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &now), 0);
    return now;
  }
  std::string err() const { return testing::read_whole_file(err_path_); }
  // Waits for a process that ends by itself; its exit code, or -1 when it has not ended within
  // a minute (it is then killed) or did not exit normally.
  int wait() {
    int status = 0;
    for (int i = 0; i < 2400 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(25ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  testing::TempDir dir_;
  std::string err_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  std::string first_line_;
};

// A client connection to the gateway, retried for a while since binding follows the start-up line.
tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec || attempt == 200) return s;
    std::this_thread::sleep_for(25ms);
  }
}

http::response<http::string_body> exchange(tcp::socket& s, boost::beast::flat_buffer& buffer, http::verb method,
                                           const std::string& target, std::string body = {}) {
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (method == http::verb::post) req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(s, req);
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(s, buffer, parser);
  return parser.release();
}

// Sends `bytes` on a new connection, ends the sending side, and returns all that the gateway
// writes back until it closes the connection.
std::string raw_exchange(asio::io_context& io, std::uint16_t port, const std::string& bytes) {
  tcp::socket s = connect_to(io, port);
  // The gateway may close a malformed connection before it has taken every byte.
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string got;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// Whether the socket has something to read (or its end) within `limit`, so that a gateway that
// never answers fails the test instead of hanging it.
bool readable_within(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Replies as text with each date value replaced by "*".
std::string without_date(std::string_view reply) {
  constexpr std::string_view kDate = "\r\ndate: ";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = reply.find(kDate); at != std::string_view::npos; at = reply.find(kDate, from)) {
    out.append(reply.substr(from, at + kDate.size() - from)).append("*");
    from = reply.find("\r\n", at + kDate.size());
  }
  return out.append(reply.substr(from));
}

class Serve : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::initializer_list<std::string> extra = {}) const {
    std::vector<std::string> a{"serve", "--port", std::to_string(port_), "--cache-dir", cache_.root().string()};
    a.insert(a.end(), extra);
    return a;
  }
  std::string listening() const {
    return "hemlat serve (lumaro gateway) listening on http://127.0.0.1:" + std::to_string(port_);
  }
  testing::ModelCache cache_;
  std::uint16_t port_ = free_port();
  asio::io_context io_;
};

TEST_F(Serve, AnswersRequestsInOrderOnOneConnection) {
  Gateway g(args(), quiet_env());
  ASSERT_EQ(g.first_line(), listening());
  tcp::socket s = connect_to(io_, port_);
  boost::beast::flat_buffer buffer;

  auto health = exchange(s, buffer, http::verb::get, "/healthz?x=1");
  EXPECT_EQ(health.result_int(), 200u);
  EXPECT_EQ(health.body(), kFreshHealth);
  EXPECT_EQ(health[http::field::content_type], "application/json");
  EXPECT_FALSE(health[http::field::date].empty());
  EXPECT_TRUE(health.keep_alive());

  auto missing = exchange(s, buffer, http::verb::get, "/nowhere");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(missing.body(), R"({"code":"not_found","error":"not found"})");

  auto decided = exchange(s, buffer, http::verb::post, "/v1/lumaro",
                          R"({"model": "pell", "state": "on", "questions": {"q": {"instructions": "Is it on"}}})");
  EXPECT_EQ(decided.result_int(), 200u);
  EXPECT_TRUE(decided.body().ends_with(R"(,"type":"noul"}},"backend":"local","model":"pell-1.0.0"})")) << decided.body();

  // A close between requests is no error.
  s.close();
  auto again = connect_to(io_, port_);
  EXPECT_EQ(exchange(again, buffer, http::verb::get, "/healthz").result_int(), 200u);
  again.close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g.err(), "");
}

TEST_F(Serve, BodyLimit) {
  Gateway g(args(), quiet_env());
  ASSERT_EQ(g.first_line(), listening());
  constexpr std::size_t kLimit = 8 * 1024 * 1024;
  boost::beast::flat_buffer buffer;
  {
    // Exactly at the limit: read whole and parsed (spaces around an empty object).
    tcp::socket s = connect_to(io_, port_);
    std::string body(kLimit, ' ');
    body[0] = '{';
    body[1] = '}';
    auto r = exchange(s, buffer, http::verb::post, "/v1/lumaro", body);
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(r.body(), R"({"code":"invalid_request","error":"missing \"state\""})");
  }
  for (const char* route : {"/v1/lumaro", "/v1/preload"}) {
    tcp::socket s = connect_to(io_, port_);
    buffer.clear();
    auto r = exchange(s, buffer, http::verb::post, route, std::string(kLimit + 1, ' '));
    EXPECT_EQ(r.result_int(), 413u);
    EXPECT_EQ(r.body(), R"({"code":"bad_request","error":"request body too large"})");
  }
  {
    // Small chunks: refused once they pass the limit.
    tcp::socket s = connect_to(io_, port_);
    std::string head = "POST /v1/lumaro HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(s, asio::buffer(head));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    for (std::size_t sent = 0; sent <= kLimit; sent += 0x10000) asio::write(s, asio::buffer(chunk));
    http::response<http::string_body> r;
    buffer.clear();
    http::read(s, buffer, r);
    EXPECT_EQ(r.result_int(), 413u);
  }
}

TEST_F(Serve, Http2PrefaceGetsNoReply) {
  Gateway g(args(), quiet_env());
  ASSERT_EQ(g.first_line(), listening());
  tcp::socket s = connect_to(io_, port_);
  asio::write(s, asio::buffer(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(asio::read(s, asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  // Other connections go on.
  tcp::socket other = connect_to(io_, port_);
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(exchange(other, buffer, http::verb::get, "/healthz").result_int(), 200u);
  EXPECT_EQ(g.err(), "connection error: HTTP/2 is not supported\n");
}

TEST_F(Serve, StartUpFailures) {
  {
    Gateway first(args(), quiet_env());
    ASSERT_EQ(first.first_line(), listening());
    connect_to(io_, port_);
    Gateway second(args(), quiet_env());
    EXPECT_EQ(second.first_line(), listening());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.err(), "Error: cannot bind 127.0.0.1:" + std::to_string(port_) + "\n\nCaused by:\n    Address already in use\n");
  }
  {
    // A failing nubo load ends the start-up before the start-up line.
    Gateway g(args({"--load", "pell, nubo"}), quiet_env());
    EXPECT_EQ(g.first_line(), "");
    EXPECT_EQ(g.wait(), 1);
    EXPECT_TRUE(g.err().starts_with("Error: load nubo ONNX model: decision_config.json: ")) << g.err();
  }
  {
    // An empty host is looked up as a name, and no name is empty (it does not mean loopback).
    Gateway g(args({"--host", ""}), quiet_env());
    EXPECT_EQ(g.first_line(), "hemlat serve (lumaro gateway) listening on http://:" + std::to_string(port_));
    EXPECT_EQ(g.wait(), 1);
    EXPECT_EQ(g.err(), "Error: cannot bind :" + std::to_string(port_) + "\n\nCaused by:\n    Host not found (authoritative)\n");
  }
  {
    cache_.remove(testing::kPellRepo, "model.onnx");
    Gateway g(args(), quiet_env());
    EXPECT_EQ(g.first_line(), "");
    EXPECT_EQ(g.wait(), 1);
    EXPECT_TRUE(g.err().starts_with("Error: load pell ONNX model\n\nCaused by:\n    0: download model.onnx\n")) << g.err();
  }
}

TEST_F(Serve, LoadListMakesModelsReadyFirst) {
  cache_.install_nubo();
  Gateway g(args({"--load", "nubo,jev", "--host", "localhost"}), quiet_env());
  ASSERT_EQ(g.first_line(), "hemlat serve (lumaro gateway) listening on http://localhost:" + std::to_string(port_));
  tcp::socket s = connect_to(io_, port_);
  boost::beast::flat_buffer buffer;
  auto r = exchange(s, buffer, http::verb::get, "/healthz");
  EXPECT_EQ(r.body(), R"({"model":"pell-1.0.0","models":{"dorra":"ready","nubo":"ready","pell":"ready"},"status":"ok","version":"0.1.9"})");
}

}  // namespace
}  // namespace hemlat

namespace hemlat {
namespace {

// Replies byte for byte, and when the gateway waits for a body: only the routes that use one read
// it (or answer "Expect: 100-continue"); a body left unread or refused closes the connection.
TEST_F(Serve, ReplyBytesAndBodiesLeftUnread) {
  Gateway g(args(), quiet_env());
  ASSERT_EQ(g.first_line(), listening());
  const std::string health_body = kFreshHealth;
  const std::string health = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ndate: *\r\ncontent-length: " +
                             std::to_string(health_body.size()) + "\r\n";
  const std::string not_found = R"({"code":"not_found","error":"not found"})";
  const std::string missing_state = R"({"code":"invalid_request","error":"missing \"state\""})";
  const std::pair<std::string, std::string> cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", health + "\r\n" + health_body},
      {"GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ndate: *\r\ncontent-length: " +
                                              std::to_string(health_body.size()) + "\r\n\r\n" + health_body},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ndate: *\r\n"
                                            "content-length: " + std::to_string(not_found.size()) + "\r\n\r\n"},
      // The health route answers at once although the declared body never comes.
      {"GET /healthz HTTP/1.1\r\nContent-Length: 100\r\n\r\n", health + "connection: close\r\n\r\n" + health_body},
      {"GET /healthz HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n",
       health + "connection: close\r\n\r\n" + health_body},
      {"POST /v1/lumaro HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n{}",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ndate: *\r\n"
       "content-length: " + std::to_string(missing_state.size()) + "\r\n\r\n" + missing_state},
      // Pipelined requests are answered in order; a client's "Connection: close" is honoured.
      {"GET /healthz HTTP/1.1\r\n\r\nGET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n",
       health + "\r\n" + health_body + "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ndate: *\r\n"
       "content-length: " + std::to_string(not_found.size()) + "\r\nconnection: close\r\n\r\n" + not_found},
      // A decision (run away from the connection's thread) is still answered before the next
      // request.
      {"POST /v1/lumaro HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ndate: *\r\ncontent-length: " +
           std::to_string(missing_state.size()) + "\r\n\r\n" + missing_state + health + "connection: close\r\n\r\n" +
           health_body},
      {"GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ndate: *\r\ncontent-length: " +
           std::to_string(health_body.size()) + "\r\nconnection: keep-alive\r\n\r\n" + health_body},
      {"POST /v1/lumaro HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n{}",
       "HTTP/1.0 400 Bad Request\r\ncontent-type: application/json\r\ndate: *\r\n"
       "content-length: " + std::to_string(missing_state.size()) + "\r\n\r\n" + missing_state},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(without_date(raw_exchange(io_, port_, request)), want);
  }
  EXPECT_EQ(g.err(), "");
}

// Broken, malformed and hostile clients: each ends only its own connection, with a reply or a
// "connection error: " line, and the gateway goes on serving.
TEST_F(Serve, HostileClients) {
  Gateway g(args(), quiet_env());
  ASSERT_EQ(g.first_line(), listening());
  auto post = [](const std::string& body) {
    return "POST /v1/lumaro HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string request;
    std::string reply_start;  // empty: no reply at all
    std::string reply_end;
    std::string err;          // what the case adds to standard error
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       R"({"code":"bad_request","error":"malformed request head: bad method"})", "connection error: bad method\n"},
      {"GET /healthz HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       R"({"code":"bad_request","error":"malformed request head: bad version"})", "connection error: bad version\n"},
      {"GET /healthz HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", R"({"code":"bad_request","error":"request head too large"})",
       "connection error: header limit exceeded\n"},
      {"GET /heal", "", "", "connection error: partial message\n"},
      {"POST /v1/lumaro HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request\r\n",
       R"({"code":"bad_request","error":"failed to read body: bad chunk"})", ""},
      {"POST /v1/lumaro HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"", "HTTP/1.1 400 Bad Request\r\n",
       R"({"code":"bad_request","error":"failed to read body: partial message"})", ""},
      {post("{\"state\": "), "HTTP/1.1 400 Bad Request\r\n", "", ""},
      {post("{\"state\": \"\xff\"}"), "HTTP/1.1 400 Bad Request\r\n", "", ""},
      {post(std::string(100000, '[') + std::string(100000, ']')), "HTTP/1.1 400 Bad Request\r\n", "", ""},
  };
  std::size_t err_seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::string reply = raw_exchange(io_, port_, c.request);
    EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
    EXPECT_TRUE(reply.ends_with(c.reply_end)) << reply;
    if (c.reply_start.empty()) {
      EXPECT_EQ(reply, "");
    } else if (c.reply_end.empty()) {
      EXPECT_NE(reply.find(R"({"code":"invalid_json","error":"invalid JSON: )"), std::string::npos) << reply;
    }
    const std::string err = g.err();
    EXPECT_EQ(err.substr(err_seen), c.err);
    err_seen = err.size();
  }

  // Many clients at once that send half a request head and wait: the gateway holds them all
  // and still answers others; when they give up, each ends with its own error line.
  constexpr int kIdle = 200;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(connect_to(io_, port_));
    asio::write(idle.back(), asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\nHo")));
  }
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      asio::io_context io;
      tcp::socket s = connect_to(io, port_);
      boost::beast::flat_buffer buffer;
      for (int i = 0; i < 25; ++i)
        if (exchange(s, buffer, http::verb::get, "/healthz").body() == kFreshHealth) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 8 * 25);
  idle.clear();
  // Wait (bounded) until every idle connection has ended.
  std::string err;
  for (int i = 0; i < 200; ++i) {
    err = g.err().substr(err_seen);
    if (err.size() >= kIdle * std::string("connection error: partial message\n").size()) break;
    std::this_thread::sleep_for(25ms);
  }
  std::string lines;
  for (int i = 0; i < kIdle; ++i) lines += "connection error: partial message\n";
  EXPECT_EQ(err, lines);

  // Clients that reset the connection right after their request (possibly while the reply is
  // being written) take down nothing but their own connection.
  for (int i = 0; i < 20; ++i) {
    tcp::socket s = connect_to(io_, port_);
    asio::write(s, asio::buffer(post(std::string(100000, ' ') + "{}")));
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  tcp::socket s = connect_to(io_, port_);
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(exchange(s, buffer, http::verb::get, "/healthz").body(), kFreshHealth);
}

// Decisions that wait on a slow provider hold none of the threads that serve connections: with
// four times as many calls held open as the gateway has such threads (no more than its pool runs
// at once), health checks and 404s on fresh connections are answered and the provider has every
// call at once; once it answers, each decision gets its reply on its own connection.
TEST_F(Serve, DecisionsWaitingOnAProviderLeaveConnectionsServed) {
  fakes::FakeHttpServer provider;
  fakes::FakeReply answer = fakes::FakeReply::json(
      200, R"({"usage":{"input_tokens":1,"output_tokens":2,"cost":0.25},"answers":{"on":{"noul":0.5}}})");
  answer.hold = true;
  provider.reply_with(answer);
  auto env = quiet_env();
  env["OPENROUTER_BASE_URL"] = provider.url("/or");
  env["OPENROUTER_API_KEY"] = "key";
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) env[name] = testing::kUnset;
  Gateway g(args(), env);
  ASSERT_EQ(g.first_line(), listening());

  const std::size_t calls = std::min<std::size_t>(4 * app::available_processors(), app::kPoolThreads);
  const std::string decision = R"({"model": "clef", "state": 1, "questions": {"on": {"instructions": "Is it on"}}})";
  std::vector<tcp::socket> waiting;
  for (std::size_t i = 0; i < calls; ++i) {
    waiting.push_back(connect_to(io_, port_));
    http::request<http::string_body> req(http::verb::post, "/v1/lumaro", 11);
    req.set(http::field::host, "127.0.0.1");
    req.body() = decision;
    req.prepare_payload();
    http::write(waiting.back(), req);
  }
  // The bound only keeps a broken gateway from hanging the test.
  ASSERT_TRUE(provider.wait_until_held(calls, 60s)) << "calls in flight: " << provider.requests().size();

  boost::beast::flat_buffer buffer;
  tcp::socket health = connect_to(io_, port_);
  EXPECT_EQ(exchange(health, buffer, http::verb::get, "/healthz").body(), kFreshHealth);
  tcp::socket missing = connect_to(io_, port_);
  buffer.clear();
  EXPECT_EQ(exchange(missing, buffer, http::verb::get, "/v1/lumaro").result_int(), 404u);

  provider.release_held();
  for (tcp::socket& s : waiting) {
    http::response<http::string_body> r;
    buffer.clear();
    http::read(s, buffer, r);
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.body(), R"({"answers":{"on":{"noul":0.5,"type":"noul"}},"backend":"openrouter","model":"cloudflare/clef",)"
                        R"("usage":{"cost":0.25,"input_tokens":1,"output_tokens":2}})");
  }
  EXPECT_EQ(provider.requests().size(), calls);
  EXPECT_EQ(g.err(), "");
}

// A host without brackets is split at its last colon and looked up; in brackets it is numeric.
TEST_F(Serve, Ipv6Hosts) {
  {
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    Gateway g(args({"--host", host}), quiet_env());
    ASSERT_EQ(g.first_line(), "hemlat serve (lumaro gateway) listening on http://" + host + ":" + std::to_string(port_));
    tcp::socket s(io_);
    boost::system::error_code ec;
    for (int attempt = 0; attempt < 200; ++attempt) {
      s = tcp::socket(io_);
      s.connect(tcp::endpoint(asio::ip::make_address("::1"), port_), ec);
      if (!ec) break;
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(ec) << ec.message();
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(exchange(s, buffer, http::verb::get, "/healthz").body(), kFreshHealth);
  }
}

}  // namespace
}  // namespace hemlat

namespace hemlat {
namespace {

// Request heads that cannot be served, among them framings that a proxy in front could read
// differently: each gets one JSON reply and the connection closes, so nothing sent after the
// head (here a request for /healthz) is ever read as a request.
TEST_F(Serve, RefusedHeadsGetOneReplyAndTheClose) {
  Gateway g(args(), quiet_env());
  ASSERT_EQ(g.first_line(), listening());
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(next.size()) + "\r\n";
  struct Case {
    std::string request;
    std::string version;  // of the reply
    std::string why;      // the parser's word for the refusal
  };
  const Case cases[] = {
      {"POST /v1/lumaro HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + next, "1.1", "bad Transfer-Encoding"},
      {"GET /healthz HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n" + next, "1.1", "bad Transfer-Encoding"},
      {"POST /v1/preload HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + next, "1.1", "bad Transfer-Encoding"},
      {"POST /v1/lumaro HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + next, "1.1", "bad Transfer-Encoding"},
      {"POST /v1/lumaro HTTP/1.1\r\nTransfer-Encoding: gzip\r\n" + length + "\r\n" + next, "1.1", "bad Transfer-Encoding"},
      {"POST /v1/lumaro HTTP/1.1\r\n" + length + "Transfer-Encoding: chunked\r\n\r\n" + next, "1.1", "bad Transfer-Encoding"},
      {"POST /v1/lumaro HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + length + "\r\n" + next, "1.1", "bad Content-Length"},
      {"POST /v1/lumaro HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}" + next, "1.1", "bad Content-Length"},
      {"POST /v1/lumaro HTTP/1.0\r\nContent-Length: 2x\r\n\r\n{}" + next, "1.0", "bad Content-Length"},
      // HTTP/1.0 has no Transfer-Encoding: asking to keep the connection changes nothing.
      {"POST /v1/lumaro HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, "1.0",
       "bad Transfer-Encoding"},
      {"GET /healthz HTTP/1.1\r\nBad Field: 1\r\n\r\n" + next, "1.1", "bad field"},
      {"GET /health z HTTP/1.1\r\n\r\n" + next, "1.1", "bad version"},
  };
  std::size_t err_seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string body = R"({"code":"bad_request","error":"malformed request head: )" + c.why + "\"}";
    EXPECT_EQ(without_date(raw_exchange(io_, port_, c.request)),
              "HTTP/" + c.version + " 400 Bad Request\r\ncontent-type: application/json\r\ndate: *\r\ncontent-length: " +
                  std::to_string(body.size()) + "\r\n" + (c.version == "1.1" ? "connection: close\r\n" : "") + "\r\n" + body);
    const std::string err = g.err();
    EXPECT_EQ(err.substr(err_seen), "connection error: " + c.why + "\n");
    err_seen = err.size();
  }
}

// Clients that close before sending a byte (port probes, TCP health checks), after the first
// byte of what could be the HTTP/2 preface, or that only end their sending side: each connection
// ends quietly, the client sees the gateway's close, and every descriptor is given back.
TEST_F(Serve, ClientsWithoutARequestLeaveNoDescriptorBehind) {
  Gateway g(args(), quiet_env());
  ASSERT_EQ(g.first_line(), listening());
  tcp::socket kept = connect_to(io_, port_);
  boost::beast::flat_buffer buffer;
  ASSERT_EQ(exchange(kept, buffer, http::verb::get, "/healthz").result_int(), 200u);
  const std::size_t before = g.descriptors();

  for (int i = 0; i < 120; ++i) {
    tcp::socket s = connect_to(io_, port_);
    if (i % 2 == 1) asio::write(s, asio::buffer(std::string_view("P")));
  }
  for (const std::string_view sent : {"", "P"}) {
    SCOPED_TRACE(sent);
    tcp::socket s = connect_to(io_, port_);
    asio::write(s, asio::buffer(sent));
    s.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(readable_within(s, 10s));
    char byte;
    boost::system::error_code ec;
    EXPECT_EQ(s.read_some(asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
  // The gateway closes its ends as it gets round to them: wait (bounded) for the count.
  std::size_t now = g.descriptors();
  for (int i = 0; i < 400 && now != before; ++i) {
    std::this_thread::sleep_for(25ms);
    now = g.descriptors();
  }
  EXPECT_EQ(now, before);
  EXPECT_EQ(exchange(kept, buffer, http::verb::get, "/healthz").result_int(), 200u);
  EXPECT_EQ(g.err(), "");
}

// With its descriptors used up the gateway cannot accept: it reports every failure but waits
// between them instead of retrying at once, and serves again once connections end.
TEST_F(Serve, AcceptingPausesWhileDescriptorsRunOut) {
  Gateway g(args(), quiet_env(), {32, 32});
  ASSERT_EQ(g.first_line(), listening());
  {
    tcp::socket s = connect_to(io_, port_);
    boost::beast::flat_buffer buffer;
    ASSERT_EQ(exchange(s, buffer, http::verb::get, "/healthz").result_int(), 200u);
  }
  const std::string line = "accept error: Too many open files\n";
  auto failures = [&] {
    const std::string err = g.err();
    std::size_t n = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + line.size())) ++n;
    EXPECT_EQ(err.size(), n * line.size()) << err.substr(0, 200);
    return n;
  };
  std::vector<tcp::socket> held;
  for (int i = 0; i < 40; ++i) held.push_back(connect_to(io_, port_));
  for (int i = 0; i < 400 && failures() < 3; ++i) std::this_thread::sleep_for(25ms);
  // Retrying at once would write hundreds of thousands of lines a second; with the pauses
  // (5 ms doubling up to 1 s) a second adds a handful.
  std::this_thread::sleep_for(1s);
  const std::size_t seen = failures();
  EXPECT_GE(seen, 3u);
  EXPECT_LE(seen, 30u);

  held.clear();
  tcp::socket s = connect_to(io_, port_);
  asio::write(s, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n")));
  ASSERT_TRUE(readable_within(s, 20s));
  std::string reply;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with(kFreshHealth)) << reply;
}

// Started with a soft limit of open descriptors far under its hard limit (as many services are),
// the gateway raises the soft limit to the hard one: it holds more idle connections than the
// soft limit would allow and still answers health checks and decisions.
TEST_F(Serve, RaisesItsSoftDescriptorLimitToTheHardLimit) {
  constexpr rlim_t kSoft = 64;
  constexpr int kIdle = 2 * kSoft;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // This process holds the client ends.
  if (own.rlim_cur < 4 * kSoft || own.rlim_max < 4 * kSoft)
    GTEST_SKIP() << "too few descriptors here: " << own.rlim_cur << " of " << own.rlim_max;
  Gateway g(args(), quiet_env(), {kSoft, own.rlim_max});
  ASSERT_EQ(g.first_line(), listening());

  std::vector<tcp::socket> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(connect_to(io_, port_));
  tcp::socket s = connect_to(io_, port_);
  asio::write(s, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The bound only keeps a gateway that cannot accept from hanging the test.
  ASSERT_TRUE(readable_within(s, 20s)) << g.err().substr(0, 200);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> health;
  http::read(s, buffer, health);
  EXPECT_EQ(health.body(), kFreshHealth);
  auto decided = exchange(s, buffer, http::verb::post, "/v1/lumaro",
                          R"({"state": "on", "questions": {"q": {"instructions": "Is it on"}}})");
  EXPECT_EQ(decided.result_int(), 200u) << decided.body();

  const rlimit limits = g.descriptor_limits();
  EXPECT_EQ(limits.rlim_cur, own.rlim_max);
  EXPECT_EQ(limits.rlim_max, own.rlim_max);
  EXPECT_GT(g.descriptors(), kSoft);
  EXPECT_EQ(g.err(), "");
}

}  // namespace
}  // namespace hemlat
