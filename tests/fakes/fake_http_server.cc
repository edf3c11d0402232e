#include "fakes/fake_http_server.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace hemlat::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

FakeReply FakeReply::text(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::json(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::redirect(unsigned status, std::string location) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

void clear_proxy_env(hemlat::testing::EnvGuard& env) {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                           "NO_PROXY", "no_proxy"}) {
    env.unset(name);
  }
}

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  Handler handler;                        // guarded by mu
  std::vector<RecordedRequest> recorded;  // guarded by mu
  std::size_t held = 0;                   // guarded by mu: replies waiting for release_held
  bool released = false;                  // guarded by mu
  mutable std::condition_variable held_changed;
  // Held replies wait on this timer, which never expires; release_held cancels the waits.
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};

  FakeReply reply_for(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      recorded.push_back(req);
      h = handler;
    }
    return h ? h(req) : FakeReply::text(404, {});
  }

  asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Returns once release_held has been called. The test of `released` and the start of the
  // wait happen on the server's thread without a pause between them, and release_held cancels
  // on that thread too, so no release is missed.
  asio::awaitable<void> wait_for_release() {
    {
      std::lock_guard lock(mu);
      if (released) co_return;
      ++held;
    }
    held_changed.notify_all();
    boost::system::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mu);
    --held;
  }

  asio::awaitable<void> send(tcp::socket& sock, std::string_view bytes, boost::system::error_code& ec) {
    co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buffer;
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    co_await beast::http::async_read(sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto& msg = parser.get();

    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      req.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    req.body = msg.body();
    const bool head_only = req.method == "HEAD";

    const FakeReply reply = reply_for(req);
    if (reply.delay.count() > 0) co_await sleep_for(reply.delay);
    if (reply.hold) co_await wait_for_release();

    const std::string body = reply.gzip ? gzip_compress(reply.body) : reply.body;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " +
        std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(reply.status))) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    head += reply.chunked ? "Transfer-Encoding: chunked\r\n"
                          : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    co_await send(sock, head, ec);
    if (ec || head_only) co_return;
    if (reply.body_delay.count() > 0) co_await sleep_for(reply.body_delay);

    const std::size_t limit = std::min(body.size(), reply.cut_after.value_or(body.size()));
    if (reply.chunked) {
      constexpr std::size_t kChunk = 16 * 1024;
      for (std::size_t pos = 0; pos < limit && !ec; pos += kChunk) {
        const std::size_t n = std::min(kChunk, limit - pos);
        char size_line[32];
        const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        co_await send(sock, std::string_view(size_line, static_cast<std::size_t>(len)), ec);
        if (!ec) co_await send(sock, std::string_view(body).substr(pos, n), ec);
        if (!ec) co_await send(sock, "\r\n", ec);
      }
      if (!ec && !reply.cut_after) {
        std::string last = "0\r\n";
        for (const auto& [name, value] : reply.trailers) last += name + ": " + value + "\r\n";
        co_await send(sock, last + "\r\n", ec);
      }
    } else {
      co_await send(sock, std::string_view(body).substr(0, limit), ec);
    }
    if (ec) co_return;
    if (reply.cut_after && reply.stall) co_await sleep_for(std::chrono::hours(1));
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void FakeHttpServer::reply_with(FakeReply reply) {
  set_handler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

bool FakeHttpServer::wait_until_held(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->held_changed.wait_for(lock, limit, [&] { return impl_->held >= count; });
}

void FakeHttpServer::release_held() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  asio::post(impl_->io, [impl = impl_.get()] { impl->gate.cancel(); });
}

}  // namespace hemlat::fakes
