// The gateway's connection handling on arbitrary bytes. One gateway state (pell, dorra and nubo
// on the generated test graphs) serves the whole run; each input is written to a fresh loopback
// connection served by serve_connection, the sending side is shut, and everything the gateway
// writes back is read until it closes. The connection must end within a bound, release its
// share of the state, and answer only with well-formed HTTP/1 responses carrying JSON bodies.
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

#include "app/model_cache.h"
#include "gateway/app_state.h"
#include "gateway/connection.h"
#include "hub/cache.h"
#include "hub/hub_settings.h"
#include "json/parse.h"
#include "models/dorra/model.h"
#include "models/pell/model.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Longer than any well-behaved exchange of one input takes, even on a loaded machine.
constexpr auto kConnectionBound = std::chrono::seconds(20);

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

// Checks that `reply` is a sequence of complete responses: a status line, headers, and for every
// final response a content-length and, unless it answers a HEAD request, that many bytes of a
// JSON object. (A body is JSON and so never starts with "HTTP/": that tells a HEAD reply.)
void check_replies(std::string_view reply) {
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
    if (rest.empty() || rest.starts_with("HTTP/")) continue;  // a reply to HEAD
    if (rest.size() < *length) fail("reply body cut short", reply);
    auto body = hemlat::json::parse(rest.substr(0, *length));
    if (!body || !body->is_object()) fail("reply body is not a JSON object", reply);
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
  check_replies(reply);
  // The client closed first, so its side would wait in TIME_WAIT for a minute; at thousands of
  // inputs a second that exhausts the local ports. Everything is read: reset instead.
  client.set_option(asio::socket_base::linger(true, 0), ec);
  return 0;
}
